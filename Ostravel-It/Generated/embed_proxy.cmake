# Writes the generated Python proxy module as a C++ string: cmake
# -DINPUT=korvanith.py -DOUTPUT=korvanith_proxy.cpp -P embed_proxy.cmake
file(READ "${INPUT}" text)
file(WRITE "${OUTPUT}.tmp"
    "// Generated from korvanith.py: the proxy text run in the embedded interpreter.\n"
    "extern const char korvanithProxyText[];\n"
    "const char korvanithProxyText[] = R\"KORVANITHPROXY(${text})KORVANITHPROXY\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
