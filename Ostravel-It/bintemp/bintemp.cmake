# The binary-template packages: packed as BinTemp.zip beside the programs,
# where the binary-template environment puts it on the Python path; the
# bridge program is compiled into the engine as a string.
set(BINTEMP_SOURCE_DIR ${CMAKE_SOURCE_DIR}/Ostravel-It/bintemp)
set(BINTEMP_PYTHON /usr/bin/python3)
file(GLOB BINTEMP_PACKAGE_SOURCES CONFIGURE_DEPENDS
    ${BINTEMP_SOURCE_DIR}/pfp/*.py ${BINTEMP_SOURCE_DIR}/py010parser/*.py)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/BinTemp.zip
    COMMAND ${BINTEMP_PYTHON} ${BINTEMP_SOURCE_DIR}/makezip.py ${CMAKE_BINARY_DIR}/BinTemp.zip ${BINTEMP_SOURCE_DIR}
    DEPENDS ${BINTEMP_PACKAGE_SOURCES} ${BINTEMP_SOURCE_DIR}/makezip.py
    COMMENT "Packing BinTemp.zip")
add_custom_target(bintemp_archive ALL DEPENDS ${CMAKE_BINARY_DIR}/BinTemp.zip)

# The bridge text as a C string; CMake runs again when it changes.
file(READ ${BINTEMP_SOURCE_DIR}/bridge.py BINTEMP_BRIDGE_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BINTEMP_SOURCE_DIR}/bridge.py)
configure_file(${BINTEMP_SOURCE_DIR}/bridge.h.in ${CMAKE_BINARY_DIR}/generated/binarytemplatebridge.h @ONLY)
target_include_directories(ostravel PRIVATE ${CMAKE_BINARY_DIR}/generated)

add_dependencies(engine_tests bintemp_archive)
target_compile_definitions(engine_tests PRIVATE BYTELOUPE_PROGRAM_FOLDER="${CMAKE_BINARY_DIR}")

# The interpreter's own tests run in Debian's Python, against the archive.
file(GLOB BINTEMP_TESTS ${CMAKE_SOURCE_DIR}/tests/Ostravel-It/bintemp/test_*.py)
foreach(test ${BINTEMP_TESTS})
    get_filename_component(name ${test} NAME_WE)
    add_test(NAME bintemp.${name}
        COMMAND ${BINTEMP_PYTHON} -m unittest -v ${name}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/Ostravel-It/bintemp)
    set_tests_properties(bintemp.${name} PROPERTIES ENVIRONMENT
        "BINTEMP_ARCHIVE=${CMAKE_BINARY_DIR}/BinTemp.zip;BINTEMP_BRIDGE=${BINTEMP_SOURCE_DIR}/bridge.py;MAPFILE=$<TARGET_FILE:mapfile>;BYTELOUPE_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data;PYTHONDONTWRITEBYTECODE=1")
endforeach()
