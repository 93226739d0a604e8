# -Wconversion -Wsign-conversion come on with VELMOR_WCONVERSION; the core and the
# binding are clean of them, two C++ tests not yet.
option(VELMOR_WCONVERSION "Warn on implicit narrowing and sign conversions" OFF)

function(velmor_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
    -Wimplicit-fallthrough)
  if(VELMOR_WCONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
  endif()
  if(VELMOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
