# Included by the static checks that run as cmake -P scripts.
# qm_pe_dump(<file> <objdump> <format> <out>)
# The headers of the PE file as `objdump -p` prints them, into out; fails unless the file is of
# the format (pei-i386 or pei-x86-64).
function(qm_pe_dump file objdump format out)
    execute_process(COMMAND ${objdump} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objdump failed on ${file}")
    endif()
    if(NOT dump MATCHES "file format ${format}\n")
        message(FATAL_ERROR "${file} is not a ${format} file")
    endif()
    set(${out} "${dump}" PARENT_SCOPE)
endfunction()
