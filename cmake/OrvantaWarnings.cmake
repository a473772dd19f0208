option(ORVANTA_WERROR "Treat compiler warnings as errors (the CI build sets it)" OFF)

function(orvanta_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(ORVANTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
