# Strict warnings for the project's own targets, errors in CI; sanitizers on request.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(TAVRO_WERROR)
  target_compile_options(tavro_warnings INTERFACE -Werror)
endif()
# Our own messages carry their source file in every build (Qt adds it only to debug builds):
# the diagnostics tell the application's console messages from Qt's own by it.
target_compile_definitions(tavro_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:QT_MESSAGELOGCONTEXT>)

if(TAVRO_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavro_target(name): applies the project's warning set to a target of ours.
function(tavro_target name)
  target_link_libraries(${name} PRIVATE tavro_warnings)
endfunction()
