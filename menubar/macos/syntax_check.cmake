# Off Apple systems the AppKit shell cannot be built; CI checks its syntax
# with clang against GNUstep's headers instead (libgnustep-gui-dev).
if(LUMORA_BUILD_TESTS)
  find_program(LUMORA_CLANGXX NAMES clang++)
  if(LUMORA_CLANGXX AND EXISTS /usr/include/GNUstep/AppKit/AppKit.h)
    add_test(NAME menubar_macos_syntax_check
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check/syntax_check.sh ${PROJECT_SOURCE_DIR} ${LUMORA_CLANGXX})
    set_tests_properties(menubar_macos_syntax_check PROPERTIES TIMEOUT 300)
  else()
    message(STATUS "menu-bar app: clang++ or GNUstep headers missing; the AppKit shell syntax check is off")
  endif()
endif()
