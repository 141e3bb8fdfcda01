# cmake -DDLL=<adapter.dll> -DOBJDUMP=<objdump> -DIMPORTS=<Name:bytes;...> -P ...
# An i686 adapter library reaches each recorded Win32 import only through its recorder
# (AdapterUnload.cpp): a call that goes straight to the import slot takes what the unload never
# gives back, or lets the runtime register its unwind tables elsewhere. So every code reference
# to the import slot of a recorded import must lie in its recorder ("recording<Name>") or in the
# give-back ("giveBackRecorded"). The DLL keeps its symbols (only its DWARF is split off).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/PeDump.cmake)
qm_pe_dump(${DLL} ${OBJDUMP} pei-i386 dump)
if(NOT dump MATCHES "\nImageBase[ \t]+([0-9a-fA-F]+)\n")
    message(FATAL_ERROR "${DLL}: no image base in its headers")
endif()
math(EXPR image_base "0x${CMAKE_MATCH_1}")

# Each imported DLL: its row of the import directory (the last column is its first slot in the
# import address table), then its names in slot order, 4 bytes a slot.
string(FIND "${dump}" "The Import Tables" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${DLL} has no import tables")
endif()
string(SUBSTRING "${dump}" ${at} -1 tables)
string(REGEX MATCHALL
    "\n [0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+\n|\n\t[0-9a-f]+\t *[0-9]+  [^\n]+"
    rows "${tables}")
foreach(row IN LISTS rows)
    if(row MATCHES "^\n [0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)\n$")
        math(EXPR slot "${image_base} + 0x${CMAKE_MATCH_1}")
    elseif(row MATCHES "^\n\t[0-9a-f]+\t *[0-9]+  ([^\n]+)$")
        string(STRIP "${CMAKE_MATCH_1}" name)
        math(EXPR address "${slot}" OUTPUT_FORMAT HEXADECIMAL)
        string(TOLOWER "${address}" address)
        set(slot_of_${name} ${address})
        math(EXPR slot "${slot} + 4")
    endif()
endforeach()

set(slots "")
foreach(import IN LISTS IMPORTS)
    string(REGEX REPLACE ":.*" "" name "${import}")
    if(NOT DEFINED slot_of_${name})
        message(FATAL_ERROR "${DLL} does not import ${name}, which its recorder calls")
    endif()
    set(import_at_${slot_of_${name}} ${name})
    list(APPEND slots ${slot_of_${name}})
endforeach()
list(JOIN slots "|" alternatives)

# The function labels and the instructions that name a recorded slot, in address order.
execute_process(COMMAND ${OBJDUMP} -d -C ${DLL} OUTPUT_VARIABLE code RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -d failed on ${DLL}")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ <[^\n]*>:|\n[^\n]*[^0-9a-fx](${alternatives})[^\n]*"
    lines "${code}")
set(function "(none)")
set(faults "")
foreach(line IN LISTS lines)
    if(line MATCHES "^\n[0-9a-f]+ <(.*)>:$")
        set(function "${CMAKE_MATCH_1}")
        continue()
    endif()
    if(NOT line MATCHES "[^0-9a-fx](${alternatives})([^0-9a-f]|$)")
        continue()  # a longer number that begins like a slot
    endif()
    set(name ${import_at_${CMAKE_MATCH_1}})
    string(FIND "${function}" "recording${name}(" in_recorder)
    string(FIND "${function}" "giveBackRecorded(" in_give_back)
    if(in_recorder EQUAL -1 AND in_give_back EQUAL -1)
        string(STRIP "${line}" instruction)
        list(APPEND faults "${name} from ${function}: ${instruction}")
    elseif(NOT in_recorder EQUAL -1)
        set(recorded_${name} TRUE)
    endif()
endforeach()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "${DLL} reaches recorded imports past their recorders:\n  ${text}")
endif()
# A recorder that seems not to call its import means the slots above were read wrong.
foreach(import IN LISTS IMPORTS)
    string(REGEX REPLACE ":.*" "" name "${import}")
    if(NOT recorded_${name})
        message(FATAL_ERROR "${DLL}: no call of ${name} found in its recorder")
    endif()
endforeach()
list(LENGTH IMPORTS count)
message(STATUS "${count} recorded imports, each reached only through its recorder or the give-back")
