# Prepares the window module for the executable: its debug information goes to a file of
# its own, which the stripped module names (a debug link, checked by its CRC) and shares
# its build id with; then writes the source that places the stripped module's bytes in the
# executable.
# The executable loads the module from memory, so a debugger finds the file by build id
# only: <folder of the debug file>/debug/.build-id/<two hex digits>/<the others>.debug
# leads to it (gdb -iex "set debug-file-directory <build>/debug"), and the install step
# places it so under <prefix>/lib/debug.
# cmake -DOBJCOPY=<objcopy> -DREADELF=<readelf> -DMODULE=<module> -DSTRIPPED=<stripped module>
#       -DDEBUG_FILE=<debug file> -DOUT=<source> -P window_blob.cmake
# The module's digest is part of the text, so that a changed module always compiles anew
# (a compiler cache sees only the text, not the file that .incbin reads).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
endfunction()
run(${OBJCOPY} --only-keep-debug ${MODULE} ${DEBUG_FILE})
# Symbols that no relocation needs go too: the debug file keeps them for the debugger, and
# the module's dynamic symbols stay.
run(${OBJCOPY} --strip-unneeded --add-gnu-debuglink=${DEBUG_FILE} ${MODULE} ${STRIPPED})
execute_process(COMMAND ${READELF} -n ${DEBUG_FILE} OUTPUT_VARIABLE notes)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${MODULE} has no build id")
endif()
get_filename_component(folder ${DEBUG_FILE} DIRECTORY)
get_filename_component(name ${DEBUG_FILE} NAME)
file(REMOVE_RECURSE ${folder}/debug/.build-id)
file(MAKE_DIRECTORY ${folder}/debug/.build-id/${CMAKE_MATCH_1})
file(CREATE_LINK ../../../${name} ${folder}/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug SYMBOLIC)

file(SHA256 ${STRIPPED} digest)
file(WRITE ${OUT}.new "// Generated: the window module's bytes (sha256 ${digest}).
asm(R\"(.section .rodata.tva_window_module,\"a\"
.balign 64
.globl tva_window_module_begin
tva_window_module_begin:
.incbin \"${STRIPPED}\"
.globl tva_window_module_end
tva_window_module_end:
.previous)\");
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
