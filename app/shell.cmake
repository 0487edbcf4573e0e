# Included from CMakeLists.txt: start-up on the desktop shell, the program and its bundle (the install tree is "Zavik Deck.app").
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
zd_library(app_shell
  SOURCES lib.cpp
  DEPS zd_app zd_shell_gtk zd_web_assets zd_remote_host_gtk
  PRIVATE_DEPS PkgConfig::GIO)
# The quit closes tabs and tunnels in a coroutine: see zd_app_sources.
set_source_files_properties(lib.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
add_executable(zavikterm main.cpp)
target_compile_options(zavikterm PRIVATE ${ZD_WARNINGS})
target_link_libraries(zavikterm PRIVATE zd_app_shell)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/app.config.json)
file(READ ${CMAKE_SOURCE_DIR}/web/app.config.json ZD_APP_CONFIG)
foreach(key product_name identifier program_name version)
  string(TOUPPER ${key} var)
  string(JSON ZD_${var} GET "${ZD_APP_CONFIG}" ${key})
endforeach()
configure_file(Info.plist.in ${CMAKE_CURRENT_BINARY_DIR}/Info.plist @ONLY)
set_target_properties(zavikterm PROPERTIES OUTPUT_NAME ${ZD_PROGRAM_NAME})
set(ZD_BUNDLE "${ZD_PRODUCT_NAME}.app")
install(TARGETS zavikterm RUNTIME DESTINATION "${ZD_BUNDLE}/Contents/MacOS")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Info.plist DESTINATION "${ZD_BUNDLE}/Contents")
install(DIRECTORY DESTINATION "${ZD_BUNDLE}/Contents/Resources")

zd_test(app_shell_test LABEL unit SOURCES tests/lib_test.cpp DEPS zd_app_shell)
# Quitting with tabs of every kind open, through the program's own run-event handler.
zd_test(quit_e2e_test LABEL e2e
  SOURCES tests/quit_e2e_test.cpp
  DEPS zd_app_shell zd_term_testing)
target_compile_options(quit_e2e_test PRIVATE -Wno-mismatched-new-delete)
