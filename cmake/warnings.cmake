# Warnings on, and errors, for our own targets.
function(draxo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror)
  # GCC 12 warns about std::string's own insert when "text" + a string
  # is inlined (GCC bug 105651, fixed in GCC 13); the warning is not ours.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# The driver and the comm layer besides: every narrowing and every change
# of sign spelled out, and no C-style casts.
function(draxo_strict_warnings target)
  draxo_warnings(${target})
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wold-style-cast)
endfunction()
