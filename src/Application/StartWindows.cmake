# The start windows, the about panel and its licences page.
add_library(byteloupe_startwindows STATIC
    ${CMAKE_CURRENT_LIST_DIR}/GUIInfoDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/FirstRunWindow.cpp ${CMAKE_CURRENT_LIST_DIR}/FirstRunWindow.h
    ${CMAKE_CURRENT_LIST_DIR}/FirstRunWindow.ui
    ${CMAKE_CURRENT_LIST_DIR}/WelcomeWindow.cpp ${CMAKE_CURRENT_LIST_DIR}/WelcomeWindow.h
    ${CMAKE_CURRENT_LIST_DIR}/WelcomeWindow.ui
    ${CMAKE_CURRENT_LIST_DIR}/AboutPanel.cpp ${CMAKE_CURRENT_LIST_DIR}/AboutPanel.h
    ${CMAKE_CURRENT_LIST_DIR}/AboutPanel.ui
    ${CMAKE_CURRENT_LIST_DIR}/ExternalComponentsLicenseDialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ExternalComponentsLicenseDialog.h
    ${CMAKE_CURRENT_LIST_DIR}/ExternalComponentsLicenseDialog.ui
    ${CMAKE_CURRENT_LIST_DIR}/ComponentVersions.cpp ${CMAKE_CURRENT_LIST_DIR}/ComponentVersions.h
    ${CMAKE_CURRENT_LIST_DIR}/StartWindows.qrc)
set_target_properties(byteloupe_startwindows PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
target_include_directories(byteloupe_startwindows PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The engine brings Python, Lua, libxml2, ICU, OpenSSL, zlib and Graphviz.
target_link_libraries(byteloupe_startwindows PUBLIC ostravel byteloupe_preferences Qt5::Widgets
    byteloupe_qt_defaults)
# bzip2 reads patches; the licences page names it once the program links it.
if(TARGET BZip2::BZip2)
    target_link_libraries(byteloupe_startwindows PUBLIC BZip2::BZip2)
    target_compile_definitions(byteloupe_startwindows PRIVATE BYTELOUPE_HAVE_BZIP2)
endif()

set(STARTWINDOWS_TEST_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/src/Application/FirstRunWindow_qttest.cpp
    ${CMAKE_SOURCE_DIR}/tests/src/Application/WelcomeWindow_qttest.cpp
    ${CMAKE_SOURCE_DIR}/tests/src/Application/AboutPanel_qttest.cpp)
if(TRUE)
    add_executable(startwindows_tests ${STARTWINDOWS_TEST_SOURCES})
    set_target_properties(startwindows_tests PROPERTIES AUTOMOC ON)
    target_link_libraries(startwindows_tests PRIVATE byteloupe_startwindows byteloupe_qt_test_main)
    byteloupe_qt_test(startwindows_tests)
endif()

# Pictures of the welcome window, the first-run window and the about panel
# for scripts/startwindows_screenshot.sh.
add_executable(startwindows_screenshot ${CMAKE_SOURCE_DIR}/tests/src/Application/startwindows_screenshot.cpp)
target_link_libraries(startwindows_screenshot PRIVATE byteloupe_startwindows)
