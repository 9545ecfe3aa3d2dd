cmake_policy(SET CMP0007 NEW)
# Lists the dynamic symbols of the window module for the executable's link:
#   OUT.ld    a linker script whose EXTERN pulls in the objects that define what the module
#             leaves undefined;
#   OUT.list  a dynamic list: the executable exports exactly the module's symbols, so that
#             the module's references (and its copies of shared template code) bind to the
#             executable's one definition.
# cmake -DNM=<nm> -DMODULE=<module> -DOUT=<path without suffix> -P window_symbols.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${MODULE}
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}")
endif()
string(REPLACE "\n" ";" undefined "${undefined}")
string(REPLACE "\n" ";" defined "${defined}")
# Versioned names come from the system's shared libraries, not from the program.
list(FILTER undefined EXCLUDE REGEX "@|^$")
list(FILTER defined EXCLUDE REGEX "@|^$")
list(JOIN undefined "\n  " externs)
file(WRITE ${OUT}.ld.new "EXTERN(\n  ${externs}\n)\n")
set(all ${undefined} ${defined})
list(REMOVE_DUPLICATES all)
list(JOIN all ";\n  " exported)
file(WRITE ${OUT}.list.new "{\n  ${exported};\n};\n")
# Rewritten only when changed, so that an unchanged module does not relink the executable.
foreach(suffix ld list)
  file(COPY_FILE ${OUT}.${suffix}.new ${OUT}.${suffix} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.${suffix}.new)
endforeach()
