// Nothing: a library that only bears the name of the i686 toolchain's shared runtime DLL, as a
// component built with that runtime brings it into the process (ForeignRuntimeTest).
