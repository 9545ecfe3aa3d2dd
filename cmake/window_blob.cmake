# Writes the source that places the window module's bytes in the executable.
# cmake -DMODULE=<module> -DOUT=<source> -P window_blob.cmake
# The module's digest is part of the text, so that a changed module always compiles anew
# (a compiler cache sees only the text, not the file that .incbin reads).
file(SHA256 ${MODULE} digest)
file(WRITE ${OUT}.new "// Generated: the window module's bytes (sha256 ${digest}).
asm(R\"(.section .rodata.tva_window_module,\"a\"
.balign 64
.globl tva_window_module_begin
tva_window_module_begin:
.incbin \"${MODULE}\"
.globl tva_window_module_end
tva_window_module_end:
.previous)\");
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
