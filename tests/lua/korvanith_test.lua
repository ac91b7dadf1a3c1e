-- The scripting API as Lua scripts see it, run by korvanith_lua_host inside
-- the engine's own Lua engine (working folder: a scratch folder). Every case
-- that fails is printed; the run raises at the end when any did.
local K = korvanith
local failures = {}
local data = assert(os.getenv("KORVANITH_TEST_DATA"), "KORVANITH_TEST_DATA not set")
local folder = os.getenv("KORVANITH_TEST_OUT") or "/tmp"

local function fail(name, text)
    failures[#failures + 1] = name .. ": " .. text
end

local function expectEqual(name, expected, actual)
    if expected ~= actual then
        fail(name, "expected " .. tostring(expected) .. ", got " .. tostring(actual))
    end
end

local readFile = require("testfiles").read

-- Runs a chunk. It must give the value (case.value), followed by the engine
-- failure's text when the case names one (case.failure), or raise exactly
-- the text after the caller's position prefix "case:LINE: " (case.error).
local function check(case)
    local chunk, problem = load(case.script, "=case", "t", setmetatable({K = K}, {__index = _G}))
    if not chunk then return fail(case.script, problem) end
    local outcome = table.pack(pcall(chunk))
    local ok, result = outcome[1], outcome[2]
    if case.error then
        if ok then return fail(case.script, "no error, got " .. tostring(result)) end
        local where, text = tostring(result):match("^(case:%d+: )(.*)$")
        if not where then return fail(case.script, "no position in '" .. tostring(result) .. "'") end
        expectEqual(case.script, case.error, text)
    elseif not ok then
        fail(case.script, tostring(result))
    elseif case.failure then
        expectEqual(case.script .. " (value)", case.value, result)
        expectEqual(case.script .. " (failure)", case.failure, outcome[3])
    else
        expectEqual(case.script, case.value, result)
        expectEqual(case.script .. " (no failure text)", nil, outcome[3])
    end
end

local OVERLOAD = "Wrong arguments for overloaded function 'Structure_setDescription'\n" ..
                 "  Possible C/C++ prototypes are:\n" ..
                 "    Structure::setDescription(KorString *)\n" ..
                 "    Structure::setDescription(char const *)\n"
local VIEW = "local a = K.ByteArray() a:insertByte(0, 18) a:insertByte(1, 52) local v = K.ByteView(a) "
-- A mapper made outside any mapping, over one structure.
local MAPPER = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('S') g:addStructure(s) g:setStartStructure(s) " ..
               "local m = K.StructureMapper(g, K.ByteArray(), nil) "

-- What a path cut at a zero byte would name (left by an earlier run).
os.remove(folder .. "/w")

local cases = {
    -- module functions and constants
    {script = "return K.GetCurrentByteOrder()", value = 3},
    {script = "return K.ENDIAN_BIG", value = 2},
    {script = "return K.ELEMENT_STRING", value = 7},
    {script = "return K.BYTE_ARRAY_CLASS_NAME", value = "ByteArray"},
    {script = "return K.QueryDataFromDouble(nil, 8, 0, 3)", value = 11},
    {script = "return K.QuerySignedIntFromData(nil, nil, 4, K.ENDIAN_BIG)", value = 11},
    -- argument count: methods count the object; constructors name the class twice
    {script = "return K.GetCurrentByteOrder(1)", error = "Error in GetCurrentByteOrder expected 0..0 args, got 1"},
    {script = "return K.ByteArray():getLength(1)", error = "Error in ByteArray::getLength expected 1..1 args, got 2"},
    {script = "return K.ByteArray().getLength()", error = "Error in ByteArray::getLength expected 1..1 args, got 0"},
    {script = "return K.Grammar(nil):getName(2)", error = "Error in Grammar::getName expected 1..1 args, got 2"},
    {script = "K.LogSrc():logMessage('m', 1, 2)", error = "Error in LogSrc::logMessage expected 5..5 args, got 4"},
    {script = "\n\nreturn K.ByteView()", error = "Error in ByteView::ByteView expected 1..1 args, got 0"},
    {script = "return K.QueryDataFromDouble(nil, 8, 0)", error = "Error in QueryDataFromDouble expected 4..4 args, got 3"},
    -- argument kinds, from the first argument on
    {script = "return K.ByteArray().getLength('x')",
     error = "Error in ByteArray::getLength (arg 1), expected 'struct ByteArray *' got 'string'"},
    {script = "local a = K.ByteArray() a:deleteRange({}, 1)",
     error = "Error in ByteArray::deleteRange (arg 2), expected 'long long' got 'table'"},
    {script = "K.Structure(nil):setDisabled(1)",
     error = "Error in Structure::setDisabled (arg 2), expected 'bool' got 'number'"},
    {script = "return K.ByteView(5)", error = "Error in ByteView::ByteView (arg 1), expected 'ByteArray *' got 'number'"},
    {script = "return K.Element('x', 'n', true)",
     error = "Error in Element::Element (arg 1), expected 'STRUCTURE_ELEMENT_TYPE' got 'string'"},
    {script = VIEW .. "return v:readString(nil, 0, 1, {})",
     error = "Error in ByteView::readString (arg 5), expected 'char const *' got 'table'"},
    {script = "K.ByteArray():fillRange(0, 1, 5, 1)",
     error = "Error in ByteArray::fillRange (arg 4), expected 'BYTE const *' got 'number'"},
    {script = "K.ByteArray():fillRange(0, 1, 'ab', true)",
     error = "Error in ByteArray::fillRange (arg 5), expected 'size_t' got 'boolean'"},
    -- another bound class, and userdata the binding did not make
    {script = "return K.ByteArray().getLength(K.ByteView(K.ByteArray()))",
     error = "Error in ByteArray_getLength (arg 1), expected 'struct ByteArray *|ByteArray *' got 'struct ByteView *|ByteView *'"},
    {script = "return K.ByteView(K.Value())",
     error = "Error in new_ByteView (arg 1), expected 'struct ByteArray *|ByteArray *' got 'struct Value *|Value *'"},
    {script = "return K.ByteArray().getLength(io.stdout)",
     error = "Error in ByteArray_getLength (arg 1), expected 'struct ByteArray *|ByteArray *' got 'userdata (unknown type)'"},
    {script = "return K.Result(K.Results())",
     error = "Error in new_Result (arg 1), expected 'HPARSINGRESULTS|struct _RESULTS *' got 'struct Results *|Results *'"},
    {script = "K.Structure(nil):setDescription(1, 2)", error = OVERLOAD},
    -- value checks
    {script = "K.ByteArray():insertByte(0, -1)", error = "number must not be negative"},
    {script = "K.ByteArray():insertByte(0, 256)", error = "number out of range for 'unsigned char'"},
    {script = "return K.QueryDataFromDouble(nil, -1, 0, 3)", error = "number must not be negative"},
    {script = "K.Value():setUnsigned(-1)", error = "number must not be negative"},
    {script = "K.Value():setUnsigned(2^64)", error = "number out of range for 'unsigned long long'"},
    {script = "K.Value():setSigned(2^63)", error = "number out of range for 'long long'"},
    {script = "K.Value():setSigned(0/0)", error = "number out of range for 'long long'"},
    {script = "K.Structure(nil):setAlignment(2^31)", error = "number out of range for 'int'"},
    {script = "K.Element(K.ELEMENT_NUMBER, 'n', true):setColorRgb(1, 1e300, 0)", error = "number out of range for 'float'"},
    {script = "K.ByteArray():fillRange(0, 1, 'ab', 3)", error = "pattern length 3 exceeds the pattern's 2 bytes"},
    {script = "K.ByteArray():fillRange(0, 1, nil, 1)", error = "pattern length 1 exceeds the pattern's 0 bytes"},
    -- contracts
    {script = VIEW .. "return v:readByte(-1)", error = "ByteView.readByte: position must not be negative, not -1 (ByteViewAccess: Invalid Parameter)"},
    {script = VIEW .. "return v:readUnsignedInt(0, 9, 2)", error = "ByteView.readUnsignedInt: length must be 1 to 8, not 9 (ByteViewAccess: Invalid Parameter)"},
    {script = VIEW .. "return v:readUnsignedInt(0, 2, 4)", error = "ByteView.readUnsignedInt: endianType must be ENDIAN_BIG or ENDIAN_LITTLE (ByteViewAccess: Invalid Parameter)"},
    {script = VIEW .. "return v:readSignedIntBits(0, 65, 2)", error = "ByteView.readSignedIntBits: length must be 1 to 64, not 65 (ByteViewAccess: Invalid Parameter)"},
    -- reads, patterns and texts
    {script = VIEW .. "return v:readUnsignedInt(0, 2, K.ENDIAN_BIG)", value = 0x1234},
    {script = VIEW .. "return v:readUnsignedInt('0', '2', '3')", value = 0x3412},
    {script = VIEW .. "return v:readByte(1.9)", value = 52},
    {script = VIEW .. "return v:findByteSequence(0, 2, '4', 1)", value = 1},
    {script = VIEW .. "return v:findByteSequence(0, 2, nil, 0)", value = -1},
    {script = VIEW .. "return v:readString(nil, 0, 2, 'ISO-8859-1')", value = "\0184"},
    {script = "local a = K.ByteArray() a:insertByte(0, 0) a:insertByte(0, 0) a:insertByte(0, 0) " ..
              "a:fillRange(0, 3, 'ab', 2) return K.ByteView(a):readUnsignedInt(0, 3, K.ENDIAN_BIG)", value = 0x616261},
    -- a failed engine call answers the method's preset (0 for numbers, nil
    -- for objects, texts and none) and the failure's text
    {script = "return K.ByteArray().getLength(nil)", value = 0, failure = "ByteArray.getLength was called on no byte array (ByteArrayQueryLength: Invalid Parameter)"},
    {script = VIEW .. "return v:readSignedInt(0, 9, 2)", value = 0,
     failure = "ByteView.readSignedInt: position 0 and length 9 reach past the end of the byte view of 2 bytes (ByteViewAccess: Out of Range)"},
    {script = VIEW .. "return v:readByte(2)", value = 0,
     failure = "ByteView.readByte: position 2 is past the end of the byte view of 2 bytes (ByteViewAccess: Out of Range)"},
    {script = VIEW .. "return v:readUnsignedIntBits(9, 8, 2)", value = 0,
     failure = "ByteView.readUnsignedIntBits: bit position 9 and bit length 8 reach past the end of the byte view of 2 bytes (ByteViewAccessBits: Out of Range)"},
    {script = "return K.Value():getUnsigned()", value = 0, failure = "Value.getUnsigned reads an unsigned number; the value holds nothing (ValueQueryNumberUnsigned: Invalid Context)"},
    {script = "return K.Structure(nil).getDisabled(nil)", value = false, failure = "Structure.getDisabled was called on no structure (StructureQueryDisabled: Invalid Parameter)"},
    {script = MAPPER .. "return m:mapStructure(s)", value = 0, failure = "StructureMapper.mapStructure maps only while the mapper runs a mapping (from a script of that mapping); this one is mapping nothing now (StructureMapperProcessStructure: Invalid Context)"},
    {script = MAPPER .. "return m:mapStructureAtPosition(s, 0, 1)", value = 0,
     failure = "StructureMapper.mapStructureAtPosition maps only while the mapper runs a mapping (from a script of that mapping); this one is mapping nothing now (StructureMapperProcessStructureAtPosition: Invalid Context)"},
    {script = MAPPER .. "return m:mapElementWithSize(K.Element(K.ELEMENT_NUMBER, 'n', true), 1)", value = 0,
     failure = "StructureMapper.mapElementWithSize maps only while the mapper runs a mapping (from a script of that mapping); this one is mapping nothing now (StructureMapperProcessElementWithSize: Invalid Context)"},
    {script = "return K.ByteArray():writeToFile('" .. folder .. "')", failure = "ByteArray.writeToFile: '" .. folder .. "' is a folder, not a file (GioOpenFile: EISDIR: Is a directory)"},
    {script = "return K.Grammar(nil):readFromFile('" .. folder .. "/missing.grammar')",
     error = "Grammar.readFromFile: '" .. folder .. "/missing.grammar': No such file or directory (GrammarReadFromFile: XML read)"},
    -- a path with a zero byte: the name before it is another file, never read, made or written
    {script = "K.ByteArray():appendFile('" .. data .. "/grammars/python-scripts.grammar\\0y')",
     error = "embedded null byte in the file name (arg 2)"},
    {script = "K.Grammar(nil):readFromFile('" .. data .. "/grammars/python-scripts.grammar\\0y')",
     error = "embedded null byte in the file name (arg 2)"},
    {script = "local a = K.ByteArray() a:insertByte(0, 1) a:writeToFile('" .. folder .. "/w\\0y')",
     error = "embedded null byte in the file name (arg 2)"},
    {script = MAPPER .. "g:writeToFile('" .. folder .. "/w\\0y')", error = "embedded null byte in the file name (arg 2)"},
    {script = "K.LogDest('" .. folder .. "/w\\0y')", error = "embedded null byte in the file name (arg 1)"},
    {script = "K.Results():exportToFile('" .. folder .. "/w\\0y', K.EXPORT_RESULTS_FORMAT_TEXT)",
     error = "embedded null byte in the file name (arg 2)"},
    {script = MAPPER .. "m:dump('" .. folder .. "/w\\0y')", error = "embedded null byte in the file name (arg 2)"},
    {script = "return io.open('" .. folder .. "/w') == nil", value = true},
    {script = "return K.Structure(nil):getElementByIndex(3)", failure = "Structure.getElementByIndex: index 3 is past the end: a structure without a name has no elements (StructureQueryElementByIndex: Out of Range)"},
    {script = "return K.StructureMapper(nil, nil, nil)", failure = "StructureMapper needs a grammar; it was given none (StructureMapperCreate: Invalid Parameter)"},
    -- numbers above 2^53 and 2^63
    {script = "local v = K.Value() v:setUnsigned(2^63) return v:getUnsigned() == 2^63", value = true},
    {script = "local v = K.Value() v:setSigned(2^53 + 2) return v:getSigned() == 2^53 + 2", value = true},
    {script = "local v = K.Value() v:setSigned(-2^63) return v:getSigned() == -2^63", value = true},
    {script = "local a = K.ByteArray() for i = 0, 7 do a:insertByte(0, 255) end " ..
              "return K.ByteView(a):readUnsignedInt(0, 8, 2) == 2^64", value = true},
    -- numbers: numeric strings, truncation toward zero
    {script = "local v = K.Value() v:setUnsigned('258') return v:getUnsigned()", value = 258},
    {script = "local s = K.Structure(nil) s:setAlignment(3.9) return s:getAlignment()", value = 3},
    {script = "local s = K.Structure(nil) s:setAlignment('4') return s:getAlignment()", value = 4},
    {script = "local v = K.Value() v:setSigned(-2.7) return v:getSigned()", value = -2},
    -- values, masks, elements
    {script = "return K.Value():tostring()", value = "Value"},
    {script = "local v = K.Value() v:setString('old') v:setString(nil) " ..
              "return v:getType() .. ',' .. tostring(v:getString())", value = "6,nil"},
    {script = "return K.Value():setString(nil)", value = nil},
    {script = "local v = K.Value() v:setName('n') v:setName(nil) return v:getName()", value = nil},
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setSigned(false) return e:isSigned()", value = false},
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setSigned(true) return e:isSigned()", value = true},
    -- A number is 8 bytes at most: a wider one is refused, as the grammar window refuses it.
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setLength('12', K.LENGTH_BYTE) return e:getLength()",
     error = "Element.setLength: The length '12' can't be set on 'n': the width of a number or an offset is at "
         .. "most 8 bytes (64 bits); the mapping would read 8. The length stays as it was. "
         .. "(StructureElementSetLength: Invalid Context)"},
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setLength('64', K.LENGTH_BIT) return e:getLength()",
     value = "64"},
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setLength('3', K.LENGTH_BYTE) return e:getLength()",
     value = "3"},
    {script = "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) e:setLength('a+1', K.LENGTH_BYTE) return e:getLength()",
     value = "a+1"},
    -- Numbers typed into the grammar window's fields are refused in the same words here.
    {script = "local e = K.Element(K.ELEMENT_OFFSET, 'o', true) e:setAdditionalOffset('99999999999999999999')",
     error = "Element.setAdditionalOffset: The additional offset '99999999999999999999' can't be set on 'o': its "
         .. "value lies past the 64-bit range that a mapping counts in (-9223372036854775808 to "
         .. "9223372036854775807). The additional offset stays as it was. "
         .. "(StructureElementOffsetSetAdditionalOffset: Invalid Context)"},
    {script = "local s = K.Structure(nil) s:setName('S') s:setAlignment(-1)",
     error = "Structure.setAlignment: The alignment -1 can't be set on 'S': an alignment is a count of bytes from 0 "
         .. "(none) to 2147483647. The alignment stays as it was. (StructureSetAlignment: Invalid Context)"},
    {script = "return K.Element(K.ELEMENT_STRING, 's', true):getEndianness()", value = 0,
     failure = "Element.getEndianness applies to number elements; 's' is a string element (StructureElementNumberQueryEndianess: Invalid Context)"},
    -- a refused edit of a grammar's class raises its words; a refused
    -- query answers nil and them
    {script = "local s = K.Structure(nil) s:setName('S') s:setEnclosingStructure(s)",
     error = "Structure.setEnclosingStructure: structure 'S' can't be its own enclosing structure " ..
             "(StructureSetEnclosingStructure: Invalid Parameter)"},
    {script = "K.Element(K.ELEMENT_NUMBER, 'n', true):setEncoding('UTF-8')",
     error = "Element.setEncoding applies to string elements; 'n' is a number element " ..
             "(StructureElementStringSetEncoding: Invalid Context)"},
    {script = "K.Element(K.ELEMENT_NUMBER, 'n', true):setName(nil)",
     error = "Element.setName needs a name; it was given none (StructureElementSetName: Invalid Parameter)"},
    {script = "return K.Element(K.ELEMENT_NONE, 'x', true)",
     failure = "Element: ELEMENT_NONE (0) is no kind an element can have; the kinds are ELEMENT_BINARY (1) to " ..
               "ELEMENT_STRUCTURE_REF (9) (StructureElementCreate: Not found)"},
    -- structures and grammars
    {script = "local g = K.Grammar(nil) return g:getStructureByName('none')", value = nil},
    {script = "local g = K.Grammar(nil) return g:getStructureByName(nil)",
     failure = "Grammar.getStructureByName needs a name; it was given none (GrammarQueryNodeByName: Invalid Parameter)"},
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) local i = s:appendElement(K.Element(K.ELEMENT_NUMBER, 'a', true)) " ..
              "s:appendElement(K.Element(K.ELEMENT_NUMBER, 'b', true)) s:deleteElementAtIndex(0) " ..
              "return i .. ',' .. s:getElementCount() .. ',' .. s:getElementByIndex(0):getName()", value = "0,1,b"},
    {script = "local g = K.Grammar(nil) local base, s = K.Structure(g), K.Structure(g) base:setName('Base') " ..
              "g:addStructure(base) s:setParent(base, false) g:addStructure(s) return s:getName()", value = "Base-1"},
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('S') g:addStructure(s) s = nil collectgarbage() " ..
              "local held = g:getStructureByIndex(0) g:deleteStructureAtIndex(0) collectgarbage() return held:getName()",
     failure = "Structure.getName: the structure has been deleted (StructureQueryIsTornDown: Invalid Context)"},
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('own') g:addStructure(s) " ..
              "g:deleteStructureAtIndex(0) collectgarbage() return s:getName()", value = "own"},
    -- A deletion answers alike whatever waits for collection: an object no
    -- script reaches (here the structure's element from a walk) holds nothing,
    -- so the structure goes and its element, which the script keeps, is in none.
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('S') g:addStructure(s) s = nil " ..
              "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) g:getStructureByIndex(0):appendElement(e) " ..
              "collectgarbage() local walked = g:getRootNode():getElementByIndex(0) walked = nil " ..
              "g:deleteStructureAtIndex(0) return e:getEnclosingStructure()", value = nil},
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('S') g:addStructure(s) s = nil " ..
              "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) local nested = K.Element(K.ELEMENT_STRUCTURE, 'N', true) " ..
              "g:getStructureByIndex(0):appendElement(nested) nested:getStructure():appendElement(e) nested = nil " ..
              "collectgarbage() local walked = g:getStructureByIndex(0):getElementByIndex(0) walked = nil " ..
              "g:getStructureByIndex(0):deleteElementAtIndex(0) return e:getEnclosingStructure()", value = nil},
    -- What the script holds stays: the structure it made itself keeps the element.
    {script = "local g = K.Grammar(nil) local s = K.Structure(g) s:setName('S') g:addStructure(s) " ..
              "local e = K.Element(K.ELEMENT_NUMBER, 'n', true) s:appendElement(e) g:deleteStructureAtIndex(0) " ..
              "return e:getEnclosingStructure():getName()", value = "S"},
    {script = "local s = K.Structure(nil) local d = K.KorString(nil) s:setDescription(d) s:setDescription('x') " ..
              "return s:getDescription()", value = "x"},
    -- a description of blanks is none: a reading of the file drops it
    {script = "local s = K.Structure(nil) local e = K.Element(K.ELEMENT_NUMBER, 'n', true) " ..
              "s:setDescription('x') e:setDescription('x') s:setDescription('  ') e:setDescription(' \\t\\n') " ..
              "return tostring(s:getDescription()) .. ',' .. tostring(e:getDescription())", value = "nil,nil"},
    -- results
    {script = "return K.Result(nil)", failure = "Result needs an object; it was given none (ResultCreate: Invalid Parameter)"},
    {script = "local r = K.Results() return swig_equals(r:getPrevResult(nil), r:getLastResult())", value = true},
    {script = "local r = K.Results() local e = K.Element(K.ELEMENT_NUMBER, 'n', true) " ..
              "return r:addElement(e, 4, 0, K.Value()):getBitLength() .. ',' .. " ..
              "r:addElementBits(e, 4, 0, K.Value()):getBitLength()", value = "32,4"},
    {script = "return K.Results():getRootResult():__str__()", value = "Result"},
    -- swig_type, swig_equals, the printed form
    {script = "return swig_type(K.ByteArray())", value = "struct ByteArray *|ByteArray *"},
    {script = "return swig_type(1)", value = "number"},
    {script = "return swig_type(io.stdout)", value = "userdata (unknown type)"},
    {script = "local a = K.ByteArray() return swig_equals(K.ByteView(a):getByteArray(), K.ByteView(a):getByteArray())",
     value = true},
    {script = "local a = K.ByteArray() local v = K.ByteView(a) return rawequal(v:getByteArray(), v:getByteArray())",
     value = false},
    {script = "return swig_equals(K.ByteArray(), K.ByteArray())", value = false},
    {script = "return swig_equals(K.ByteArray(), io.stdout)", value = false},
    {script = "return swig_equals(K.ByteArray(), 1)", value = nil},
    {script = "return tostring(K.ByteArray()):match('^<ByteArray userdata: %x+>$') ~= nil", value = true},
    -- the binding's own functions refuse what they did not make
    {script = "local a = K.ByteArray() a.__disown(io.stdout)",
     error = "Error in __disown (arg 1), expected 'korvanith object' got 'userdata (unknown type)'"},
    {script = "getmetatable(K.ByteArray()).__index(io.stdout, 'getLength')",
     error = "Error in metamethod (arg 1), expected a korvanith object got 'userdata (unknown type)'"},
    {script = "getmetatable(K.ByteArray()).__gc(5)",
     error = "Error in metamethod (arg 1), expected a korvanith object got 'number'"},
    {script = "getmetatable(K).__index(5, 'x')",
     error = "Error in metamethod (arg 1), expected a korvanith table got 'number'"},
    {script = "local a = K.ByteArray() getmetatable(a).__gc(a) return a:getLength()", value = 0,
     failure = "ByteArray.getLength was called on no byte array (ByteArrayQueryLength: Invalid Parameter)"},
    -- disowning twice does no harm; done on an object already let go, as a
    -- disowned one is never released and would stay for good
    {script = "local a = K.ByteView(K.ByteArray()):getByteArray() getmetatable(a).__gc(a) a:__disown() a:__disown() " ..
              "return a:getLength()", value = 0,
     failure = "ByteArray.getLength was called on no byte array (ByteArrayQueryLength: Invalid Parameter)"},
    -- the placeholder attribute: reads 0, writing changes nothing
    {script = "local a = K.ByteArray() a.dummy = 5 return a.dummy", value = 0},
    {script = "local a = K.ByteArray() a.dummy = 'x'",
     error = "Error in ByteArray::dummy (arg 2), expected 'int' got 'string'"},
    -- the module record: its handle attribute holds no module at first
    {script = "return K.Korvanith().hScriptEngineModuleLua", value = nil},
    {script = "local k = K.Korvanith() k.hScriptEngineModuleLua = nil return k.hScriptEngineModuleLua", value = nil},
    {script = "local k = K.Korvanith() k.hScriptEngineModuleLua = 5",
     error = "Error in Korvanith::hScriptEngineModuleLua (arg 2), expected 'HSCRIPTENGINE_MODULE' got 'number'"},
    {script = "local k = K.Korvanith() k.hScriptEngineModuleLua = K.ByteArray()",
     error = "Error in Korvanith_hScriptEngineModuleLua_set (arg 2), expected " ..
             "'HSCRIPTENGINE_MODULE|struct _SCRIPT_ENGINE_MODULE *' got 'struct ByteArray *|ByteArray *'"},
    -- the module table: 17 classes, 8 functions, 76 constants
    {script = "local n = {} for _, v in pairs(K) do n[type(v)] = (n[type(v)] or 0) + 1 end " ..
              "return n.table .. ',' .. n['function'] .. ',' .. (n.number + n.string)", value = "17,8,76"},
    -- the state keeps its restrictions
    {script = "return package.loadlib == nil and package.cpath == ''", value = true},
    {script = "local f = io.popen('echo x')", error = "io.popen is not available in this program's scripts"},
    {script = "local f = io.popen()", error = "io.popen is not available in this program's scripts"},
    {script = "return (load(string.dump(function() end)))", value = nil},
}

for _, case in ipairs(cases) do check(case) end

-- Objects returned by methods keep the object they came from alive.
do
    local root = K.Grammar(nil):getRootNode()
    local array = K.ByteView(K.ByteArray()):getByteArray()
    collectgarbage()
    collectgarbage()
    expectEqual("borrowed root", 0, root:getElementCount())
    expectEqual("borrowed array", 0, array:getLength())
end

-- Logs: messages written literally; debug messages pass when forced.
do
    local name = folder .. "/korvanith_lua.log"
    os.remove(name)
    local log, source = K.Log(), K.LogSrc()
    log:attachSource(source)
    log:attachDestination(K.LogDest(name))
    source:logMessage("mod", 1, K.SEVERITY_ERROR, "100%s %d")
    source:logMessage(nil, 2, K.SEVERITY_WARNING, "no tag")
    source:logMessageForced("mod", 4, K.SEVERITY_DEBUG, "forced")
    log, source = nil, nil
    collectgarbage()
    collectgarbage()
    local text = readFile(name) or ""
    for _, wanted in ipairs({"100%s %d", "no tag", "forced"}) do
        if not text:find(wanted, 1, true) then fail("log", "no '" .. wanted .. "' in '" .. text .. "'") end
    end
end

-- A grammar built in Lua, written and read back.
do
    local name = folder .. "/korvanith_lua.grammar"
    local grammar = K.Grammar(nil)
    grammar:setName("Built")
    local structure = K.Structure(grammar)
    structure:setName("Header")
    grammar:addStructure(structure)
    local element = K.Element(K.ELEMENT_NUMBER, "Magic", true)
    element:setLength("4", K.LENGTH_BYTE)
    element:setEndianness(K.ENDIAN_BIG)
    structure:appendElement(element)
    grammar:setStartStructure(structure)
    expectEqual("write", nil, grammar:writeToFile(name))
    if not (readFile(name) or ""):find('version="1.12"', 1, true) then fail("write", "no version 1.12") end
    local copy = K.Grammar(nil)
    expectEqual("read", nil, copy:readFromFile(name))
    expectEqual("read name", "Built", copy:getName())
    expectEqual("read count", 1, copy:getStructureCount())
    local header = copy:getStructureByName("Header")
    local magic = header and header:getElementByName("Magic")
    expectEqual("read element", "4", magic and magic:getLength())
    expectEqual("read endianness", K.ENDIAN_BIG, magic and magic:getEndianness())
end

local function mapFile(grammarName, bytes)
    local name = folder .. "/korvanith_lua.bin"
    local file = assert(io.open(name, "wb"))
    file:write(bytes)
    file:close()
    local grammar = K.Grammar(nil)
    grammar:readFromFile(data .. "/grammars/" .. grammarName)
    local array = K.ByteArray()
    array:appendFile(name)
    local mapper = K.StructureMapper(grammar, array, nil)
    return mapper:process(), array, mapper
end

-- Element results by name, newest first.
local function elementResults(results)
    local found = {}
    local result = results:getLastResult()
    while result do
        if result:getType() == K.RESULT_STRUCTURE_ELEMENT_TYPE and not found[result:getName()] then
            found[result:getName()] = result
        end
        result = results:getPrevResult(result)
    end
    return found
end

-- A grammar read from a file and mapped, its results found and exported.
do
    local results, array = mapFile("lua-plain.grammar", "\1\18\52\127")
    expectEqual("mapped length", 4, array:getLength())
    if not results then
        fail("mapping", "no results")
    else
        local pair = results:getResultByName("Pair")
        expectEqual("Pair start", 1, pair and pair:getStartBytePos())
        expectEqual("Pair value", 0x1234, pair and pair:getValue():getUnsigned())
        expectEqual("missing result", nil, results:getResultByName("Nothing"))
        local exported = folder .. "/korvanith_lua.txt"
        expectEqual("export", nil, results:exportToFile(exported, K.EXPORT_RESULTS_FORMAT_TEXT))
        local text = readFile(exported) or ""
        if not text:find("Pair", 1, true) then fail("export", "no Pair in '" .. text .. "'") end
        local xml = folder .. "/korvanith_lua.xml"
        results:exportToFile(xml, K.EXPORT_RESULTS_FORMAT_XML)
        if not (readFile(xml) or ""):find("Pair", 1, true) then fail("export", "no Pair in the XML") end
    end
end

-- Mappings that fail each in their own way: process() logs the failure and
-- answers the list; only a grammar without a start structure gets none.
do
    local failing = {
        {"a structure that does not match",
         '<number name="n" id="2" type="integer" length="1" fixedval="9" mustmatch="yes"/>'},
        {"a custom element whose script is no data-type script",
         '<custom name="c" id="2" length="1" script="id:100"/>'},
        {"a script element whose script raises",
         '<scriptelement name="s" id="2"><script name="s"><source language="Lua">error("boom")</source>' ..
         '</script></scriptelement>'},
        {"a custom element without a script", '<custom name="c" id="2" length="1"/>'},
    }
    for _, row in ipairs(failing) do
        local title, element = row[1], row[2]
        local grammarFile = folder .. "/korvanith_failing.grammar"
        local file = assert(io.open(grammarFile, "w"))
        file:write('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17">' ..
                   '<grammar name="Failing" start="id:1"><scripts><script name="Gen" type="Generic" ' ..
                   'id="100"><source language="Lua">x = 1</source></script></scripts>' ..
                   '<structure name="S" id="1"><number name="first" id="3" type="integer" length="1"/>' ..
                   element .. '</structure></grammar></rero>')
        file:close()
        local grammar = K.Grammar(nil)
        grammar:readFromFile(grammarFile)
        local array = K.ByteArray()
        array:fillRange(0, 2, "\1\2", 2)
        local logFile = folder .. "/korvanith_failing.log"
        os.remove(logFile)
        local log, source = K.Log(), K.LogSrc()
        log:attachSource(source)
        log:attachDestination(K.LogDest(logFile))
        local ok, results = pcall(function() return K.StructureMapper(grammar, array, source):process() end)
        expectEqual("process of " .. title .. " raises nothing", true, ok)
        expectEqual("process of " .. title .. " answers the list", K.RESULT_STRUCTURE_START_TYPE,
                    ok and results and results:getRootResult():getType())
        log, source = nil, nil
        collectgarbage()
        collectgarbage()
        local text = readFile(logFile) or ""
        if not text:find("Failed to map structures", 1, true) then
            fail("process of " .. title, "no failure in the log '" .. text .. "'")
        end
    end
    local none, failure = K.StructureMapper(K.Grammar(nil), K.ByteArray(), nil):process()
    expectEqual("process without a start structure answers no list", nil, none)
    expectEqual("process without a start structure says why", "string", type(failure))
end

-- getResultByName gives the newest of two results of one name.
do
    local results = K.Results()
    local element = K.Element(K.ELEMENT_NUMBER, "Twice", true)
    local first = results:addElement(element, 1, 0, K.Value())
    local second = results:addElement(element, 1, 1, K.Value())
    expectEqual("newest of a name", true, swig_equals(second, results:getResultByName("Twice")))
    expectEqual("older of a name", false, swig_equals(first, results:getResultByName("Twice")))
end

-- A Lua script element covers the bytes it moves the mapper past, and a
-- Lua custom element records its own result: Head 01, three skipped bytes,
-- Pair 1234, Tail 7F.
do
    local results = mapFile("lua-scripts.grammar", "\1\2\170\187\18\52\127")
    local found = results and elementResults(results) or {}
    local function placed(name)
        local result = found[name]
        if not result then return "missing" end
        return result:getStartBytePos() .. ":" .. result:getValue():getUnsigned()
    end
    expectEqual("scripted Head", "0:1", placed("Head"))
    expectEqual("scripted Pair", "4:4660", placed("Pair"))
    expectEqual("scripted Tail", "6:127", placed("Tail"))
end

-- Random kinds of argument to every method, constructor and module
-- function: Lua errors or answers, never a crash.
do
    local seed = 24
    local function random(count)
        seed = seed * 16807 % 2147483647
        return seed % count + 1
    end
    local grammar = K.Grammar(nil)
    local structure = K.Structure(grammar)
    structure:setName("S")
    grammar:addStructure(structure)
    local element = K.Element(K.ELEMENT_NUMBER, "n", true)
    structure:appendElement(element)
    local array = K.ByteArray()
    for i = 0, 9 do array:insertByte(i, 48 + i) end
    local results = K.Results()
    local objects = {array, K.ByteView(array), K.KorString(nil), K.StringFactory(), K.Log(), K.LogSrc(), K.Value(),
                     K.Mask(), K.GrammarManager(), grammar, structure, element, results, results:getRootResult(),
                     K.StructureMapper(grammar, array, nil), K.Korvanith()}
    local kinds = {false, true, 0, 1, -1, 7, 300, 2^31, 2^63, 2^64, -2^70, 1.5, 0/0, 1/0, "", "text", "%s%n",
                   "12", {}, io.stdout, print, K.Value()}
    for _, object in ipairs(objects) do kinds[#kinds + 1] = object end
    local calls = 0
    local function fuzz(target, self)
        for _ = 1, 25 do
            local arguments, count = {}, random(6) - 1
            for i = 1, count do arguments[i] = kinds[random(#kinds + 1)] end  -- past the end: nil
            if self then
                pcall(target, self, table.unpack(arguments, 1, count))
            else
                pcall(target, table.unpack(arguments, 1, count))
            end
            calls = calls + 1
        end
    end
    for _, object in ipairs(objects) do
        for name, method in pairs(getmetatable(object)[".fn"]) do
            if name ~= "__disown" then fuzz(method, object) end
        end
    end
    for name, member in pairs(K) do
        if type(member) == "function" or type(member) == "table" then fuzz(member) end
    end
    if calls < 4000 then fail("fuzz", "only " .. calls .. " calls") end
    collectgarbage()
end

-- The pipe's reader takes a byte and ends while the array is written into
-- it: the write fails with the system's reason, the host lives on.
do
    local fifo = folder .. "/broken.fifo"
    local ready = fifo .. ".ready"
    os.remove(fifo)
    os.remove(ready)
    assert(os.execute("mkfifo '" .. fifo .. "'"))
    -- The reader opens the pipe for reading and writing, which never waits,
    -- says so, then takes a byte and ends.
    assert(os.execute("sh -c 'exec 3<>\"$0\"; : > \"$1\"; exec head -c 1 <&3 > /dev/null' '" .. fifo .. "' '" ..
                      ready .. "' > /dev/null 2>&1 &"))
    for _ = 1, 1200 do
        if readFile(ready) then break end
        os.execute("sleep 0.05")
    end
    local big = K.ByteArray()
    big:fillRange(0, 1048576, "x", 1)  -- beyond the pipe's buffer
    local _, failure = big:writeToFile(fifo)
    expectEqual("write into a pipe whose reader went",
                "ByteArray.writeToFile could not write '" .. fifo .. "' (ByteArrayWriteToGio: EPIPE: Broken pipe)", failure)
    os.remove(fifo)
    os.remove(ready)
end

-- Edits a grammar's file cannot hold raise the grammar window's reason and
-- change nothing. B {a, b (fixed values), c, N {n1, n2}}, D extends B {b of
-- length 2, d}, E extends D {e}; the start is E.
do
    local name = folder .. "/korvanith_lua_family.grammar"
    local file = assert(io.open(name, "wb"))
    file:write([[<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="Family" start="E">
<structure name="B"><number name="a" type="integer" length="1"/>
<number name="b" type="integer" length="1"><fixedvalues><fixedvalue name="one" value="1"/>
<fixedvalue name="two" value="2"/></fixedvalues></number><number name="c" type="integer" length="1"/>
<structure name="N"><number name="n1" type="integer" length="1"/><number name="n2" type="integer" length="1"/>
</structure></structure>
<structure name="D" extends="B"><number name="b" type="integer" length="2"/>
<number name="d" type="integer" length="1"/></structure>
<structure name="E" extends="D"><number name="e" type="integer" length="1"/></structure>
</grammar></rero>]])
    file:close()
    local function family()
        local grammar = K.Grammar(nil)
        assert(grammar:readFromFile(name) == nil)
        return grammar
    end
    local function saved(grammar)
        local path = folder .. "/korvanith_lua_family_saved.grammar"
        expectEqual("save", nil, grammar:writeToFile(path))
        return readFile(path)
    end
    local function nested(grammar, structure)
        return grammar:getStructureByName(structure):getElementByName("N"):getStructure()
    end
    -- A free value added as a fixed value of B.a, kept: the element holds it.
    local held
    local function hold(g)
        held = K.Value()
        held:setUnsigned(5)
        g:getStructureByName("B"):getElementByName("a"):addFixedValue(held)
    end
    local function namedFixedValue(kind)
        local value = K.Value()
        value:setUnsigned(3)
        value:setName("three")
        K.Element(kind, "se", true):addFixedValue(value)
    end
    local cases = {
        {function(g) nested(g, "E"):deleteElementAtIndex(1) end,
         "The element 'E.N.n2' can't be deleted: it comes from 'D.N.n2'."},
        {function(g) g:getStructureByName("D"):deleteElementAtIndex(0) end,
         "The element 'D.a' can't be deleted: it comes from 'B.a'."},
        {function(g) g:getStructureByName("B"):deleteElementAtIndex(3) end,
         "The structure 'B.N' can't be deleted: it is used by 'D.N' (derived)"},
        {function(g) g:deleteStructureAtIndex(0) end, "The structure 'B' can't be deleted: it is used by 'D' (extends)"},
        {function(g) g:deleteStructureAtIndex(2) end, "The start structure can't be deleted."},
        {function(g) nested(g, "B"):setName("a") end, "The name 'a' is taken: this structure, or a structure " ..
         "that inherits from it or that it inherits from, holds an element of that name already. The name stays 'N'."},
        {function(g) g:getStructureByName("B"):getElementByName("c"):setName("d") end, "The name 'd' is taken:"},
        {function(g) nested(g, "D"):setParent(nil, false) end,
         "The structure 'D.N' can't be without a base: in a derived structure it extends 'B.N'"},
        {function(g) nested(g, "E"):setParent(g:getStructureByName("E"), false) end,
         "The structure 'E.N' can't extend 'E', which holds it:"},
        {function(g) nested(g, "E"):setEnclosingStructure(nil) end,
         "The structure 'E.N' can't take another enclosing structure: 'E', whose element list holds it"},
        {function(g)
            local outside = K.Structure(g)
            outside:setName("New")
            g:getStructureByName("D"):setBuildingBlock(outside)
         end, "The structure 'New' can't be the building block of 'D': it is not in the grammar's structures"},
        {function(g) g:getStructureByName("E"):appendElement(K.Element(K.ELEMENT_STRUCTURE_REF, "c", true)) end,
         "The structure reference 'c' can't be added: it refers to no structure"},
        {function(g) g:getStructureByName("E"):appendElement(K.Element(K.ELEMENT_STRUCTURE, nil, true)) end,
         "A nested structure without a name can't be added"},
        {function(g)
            local structure = K.Structure(g)
            structure:appendElement(K.Element(K.ELEMENT_NUMBER, "q", true))
            g:addStructure(structure)
         end, "A structure without a name can't be added to the grammar"},
        {function(g)
            local block = K.Structure(g)
            block:setName("M")
            g:addStructure(block)
            local structure = K.Structure(g)
            structure:setName("New")
            structure:setBuildingBlock(block)
            g:deleteStructureAtIndex(g:getStructureCount() - 1)
            g:addStructure(structure)
         end, "The structure 'New' can't be added: its building block, 'M', is not in the grammar's structures"},
        {function(g) g:getStructureByName("B"):getElementByName("a"):setColorRgb(1.5, 0, 0) end,
         "The colour (1.5, 0, 0) can't be set"},
        -- Settings the file has no place or word for.
        {function(g) g:getStructureByName("B"):getElementByName("N"):setColorRgb(0.5, 0, 0) end,
         "The element 'N' holds a structure, and its colour is the structure's"},
        {function(g) g:getStructureByName("B"):setElementOrder(0) end, "The order 0 can't be set on 'B'"},
        {function(g) g:getStructureByName("B"):setElementOrder(3) end, "The order 3 can't be set on 'B'"},
        {function(g) g:getStructureByName("B"):getElementByName("a"):setLength("-1", K.LENGTH_BYTE) end,
         "The length '-1' can't be set on 'a'"},
        {function(g) g:getStructureByName("B"):setLength("-1", K.LENGTH_BYTE) end,
         "The length '-1' can't be set on 'B'"},
        -- The grammar window's fields refuse these in the same words.
        {function(g) g:getStructureByName("B"):setLength("((", K.LENGTH_BYTE) end,
         "The length '((' can't be set on 'B': the expression does not parse"},
        {function(g) g:getStructureByName("B"):setRepeatMin("nosuch") end,
         "The minimum repeat count 'nosuch' can't be set on 'B': it names 'nosuch', and no structure, element " ..
         "or mask of the grammar has that name."},
        {function(g) g:getStructureByName("B"):setRepeatMax("1/0") end,
         "The maximum repeat count '1/0' can't be set on 'B': working it out fails"},
        {function(g) g:getStructureByName("D"):setRepeatCountElement(K.Element(K.ELEMENT_NUMBER, "free", true)) end,
         "The element 'free' can't be the repeat count of 'D': it is not in the grammar's structures"},
        {function(g) g:getStructureByName("B"):setParent(g:getStructureByName("E"), true) end,
         "The structure 'B' can't extend 'E', which takes its settings from it"},
        {function(g) g:getStructureByName("B"):getElementByName("N"):setMustMatch(true) end,
         "The structure 'N' can't be set to must match"},
        {function(g) g:setStartStructure(nil) end, "The grammar can't be without a start structure"},
        {function(g) g:addStructure(g:getRootNode()) end,
         "The root node can't be added: it holds the grammar's structures"},
        {function(g) g:insertStructureAtIndex(g:getRootNode(), 0) end, "The root node can't be added:"},
        {function(g)
            local outside = K.Structure(g)
            outside:setName("New")
            outside:setRepeatCountElement(g:getStructureByName("B"):getElementByName("a"))
         end, "The structure 'New' that is not in the grammar's structures can't take 'B.a' as its repeat count"},
        -- What the file holds: length words as a reading takes them, one
        -- fixed value without a name for a script element, nothing of the
        -- root node but its structures, no control characters.
        {function(g) g:getStructureByName("B"):getElementByName("a"):setLength("remaining", K.LENGTH_BYTE) end,
         "The length 'remaining' can't be set on 'a': the width of a number or an offset"},
        {function(g) g:getStructureByName("B"):setLength("actual", K.LENGTH_BYTE) end,
         "The length 'actual' can't be set on 'B': the file reads the word as no length"},
        {function(g) namedFixedValue(K.ELEMENT_SCRIPT) end,
         "The element 'se' can't take the fixed value 'three': the file holds one fixed value for a script"},
        {function(g) namedFixedValue(K.ELEMENT_OFFSET) end, "The element 'se' can't take the fixed value 'three'"},
        {function(g) g:getRootNode():setDefaultEndianness(K.ENDIAN_BIG) end,
         "The root node's default byte order can't be set"},
        {function(g) g:getRootNode():setDefaultEncoding("UTF-8") end, "The root node's default encoding can't be set"},
        {function(g) g:getRootNode():setDefaultSigned(2) end, "The root node's default signedness can't be set"},
        {function(g) g:getRootNode():setName("R") end, "The root node's name can't be set"},
        {function(g) g:getRootNode():setLength("4", K.LENGTH_BYTE) end, "The root node's length can't be set"},
        {function(g) g:getRootNode():setDisabled(true) end, "The root node's disabled flag can't be set"},
        {function(g) g:getRootNode():addFloatingStructure(g:getStructureByName("B")) end,
         "The structure 'B' can't be a floating structure of 'Root node'"},
        {function(g) g:getRootNode():appendElement(K.Element(K.ELEMENT_NUMBER, "x", true)) end,
         "The element 'x' can't be added to the root node"},
        {function(g) g:getStructureByName("B"):setBuildingBlock(g:getRootNode()) end,
         "The root node can't be the building block of 'B'"},
        {function(g) g:setName("a\1") end, "The grammar's name can't hold the character U+0001"},
        {function(g) g:setUTI("a\1") end, "The grammar's UTI can't hold the character U+0001"},
        {function(g) g:setDescription("a\1") end, "The grammar's description can't hold the character U+0001"},
        {function(g) g:getStructureByName("B"):setName("a\1") end, "The name can't hold the character U+0001"},
        {function(g) g:getStructureByName("B"):setDescription("a\1") end,
         "The description can't hold the character U+0001"},
        {function(g) g:getStructureByName("B"):getElementByName("a"):setDescription("a\1") end,
         "The description can't hold the character U+0001"},
        {function(g) g:getStructureByName("B"):setDefaultEncoding("\1") end,
         "The encoding name can't hold the character U+0001"},
        -- A value the element holds follows the element's rules: B.a reads
        -- its fixed values back as unsigned numbers, with their names.
        {function(g) held:setFloat(0.5) end,
         "The fixed value of 'a' can't hold a floating-point number: the file reads it back as an unsigned number.",
         hold},
        {function(g) held:setSigned(-1) end, "The fixed value of 'a' can't hold a signed number", hold},
        {function(g) held:setString("x") end, "The fixed value of 'a' can't hold a text", hold},
        {function(g) held:setString(nil) end, "The fixed value of 'a' can't hold a text", hold},
        {function(g) held:setName("a\1") end,
         "The fixed value of 'a' can't take this name. The name can't hold the character U+0001", hold},
        {function(g)
            -- A nested structure of a new structure the grammar does not hold.
            local outer = K.Structure(g)
            outer:setName("Out")
            local element = K.Element(K.ELEMENT_STRUCTURE, "Q", true)
            outer:appendElement(element)
            g:setStartStructure(element:getStructure())
         end, "The structure 'Q' can't be the start structure: it is not in the grammar's structures"},
        -- With the edit before it (the third entry) carried out first.
        {function(g) g:getStructureByName("D"):setParent(nil, true) end,
         "The base of 'D' can't change: 'D.N', a copy of a base element that the change makes anew, is the " ..
         "start structure.", function(g) g:setStartStructure(nested(g, "D")) end},
    }
    for _, case in ipairs(cases) do
        local grammar = family()
        if case[3] then case[3](grammar) end
        local before = saved(grammar)
        local ok, problem = pcall(case[1], grammar)
        if ok then
            fail(case[2], "not refused")
        elseif not tostring(problem):find(case[2], 1, true) then
            fail(case[2], "refused with '" .. tostring(problem) .. "'")
        end
        expectEqual(case[2] .. " (unchanged)", before, saved(grammar))
    end
end

-- What the classes report of an edited grammar is what they report of its
-- save read back: limits in the type the number's values are read in, names
-- (none apart from empty), lengths as they are set.
do
    -- A {number n (1 to 9), scriptelement se, offset o, string s}; B {number m}.
    local setters = [[<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="G" start="id:1">
<structure name="A" id="1"><number name="n" id="2" type="integer" length="1" minval="1" maxval="9"/>
<scriptelement name="se" id="3"/><offset name="o" id="4" length="1" references="id:1" additional="8"/>
<string name="s" id="5" type="zero-terminated"/></structure>
<structure name="B" id="6"><number name="m" id="7" type="integer" length="1"/></structure>
</grammar></rero>]]
    -- B {number m of 4 bytes, number k with fixed values 1, 2}; D extends B
    -- {m of 1 byte, k with a minimum of 3}.
    local derived = [[<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17"><grammar name="DN" start="D">
<structure name="B"><number name="m" type="integer" length="4"/>
<number name="k" type="integer" length="1"><fixedvalues><fixedvalue name="one" value="1"/>
<fixedvalue name="two" value="2"/></fixedvalues></number></structure>
<structure name="D" extends="B"><number name="m" length="1"/>
<number name="k" length="1" minval="3"/></structure>
</grammar></rero>]]
    local function read(text)
        local name = folder .. "/korvanith_lua_edited.grammar"
        local file = assert(io.open(name, "wb"))
        file:write(text)
        file:close()
        local grammar = K.Grammar(nil)
        assert(grammar:readFromFile(name) == nil)
        return grammar
    end
    local getters = {"getName", "getLength", "getLengthUnit", "getType", "mustMatch", "getDescription"}
    local numberGetters = {"isSigned", "getNumberType", "getNumberDisplayType", "getEndianness"}
    local function answer(value)
        if type(value) == "userdata" and tostring(value):find("^<Value ") then
            local kind = value:getType()
            return "value " .. kind .. " " .. tostring(kind == K.VALUE_NUMBER_FLOAT and value:getFloat()
                                                       or value:getUnsigned())
        end
        return tostring(value)
    end
    local function reported(grammar)
        local lines = {}
        for i = 0, grammar:getStructureCount() - 1 do
            local structure = grammar:getStructureByIndex(i)
            lines[#lines + 1] = "structure " .. tostring(structure:getName())
            for j = 0, structure:getElementCount() - 1 do
                local element = structure:getElementByIndex(j)
                local line = {}
                for _, getter in ipairs(getters) do line[#line + 1] = getter .. " " .. answer(element[getter](element)) end
                if element:getType() == K.ELEMENT_NUMBER then
                    for _, getter in ipairs(numberGetters) do
                        line[#line + 1] = getter .. " " .. answer(element[getter](element))
                    end
                    line[#line + 1] = "min " .. answer(element:getMinValue())
                    line[#line + 1] = "max " .. answer(element:getMaxValue())
                end
                lines[#lines + 1] = table.concat(line, ", ")
            end
        end
        return table.concat(lines, "\n")
    end
    local function n(g) return g:getStructureByName("A"):getElementByName("n") end
    local cases = {
        {"a number made signed", setters, function(g) n(g):setSigned(true) end,
         function(g) return n(g):getMinValue():getType() end, K.VALUE_NUMBER_SIGNED},
        {"a number made a float", setters, function(g) n(g):setNumberType(K.NUMBER_FLOAT) end,
         function(g) return n(g):getMaxValue():getType() end, K.VALUE_NUMBER_FLOAT},
        {"a structure made signed", setters, function(g) g:getStructureByName("A"):setDefaultSigned(2) end,
         function(g) return n(g):getMinValue():getType() end, K.VALUE_NUMBER_SIGNED},
        {"an element without a name added", setters,
         function(g) g:getStructureByName("B"):appendElement(K.Element(K.ELEMENT_NUMBER, nil, true)) end,
         function(g) return g:getStructureByName("B"):getElementByIndex(1):getName() end, ""},
        {"a base element made a float, a derived copy holding a length of one byte", derived,
         function(g) g:getStructureByName("B"):getElementByName("m"):setNumberType(K.NUMBER_FLOAT) end,
         function(g) return g:getStructureByName("D"):getElementByName("m"):getLength() end, "2"},
        {"an unsigned number's limit set to another unsigned number", setters,
         function(g) n(g):getMinValue():setUnsigned(5) end,
         function(g) return n(g):getMinValue():getUnsigned() end, 5},
        {"a limit added as another number's fixed value, then changed", setters,
         function(g)
             -- m takes a copy: the limit stays n's alone, and changes alone;
             -- the value added to m then follows m's rules, which take a name.
             local m = g:getStructureByName("B"):getElementByName("m")
             local limit = n(g):getMinValue()
             m:addFixedValue(limit)
             limit:setUnsigned(4)
             local free = K.Value()
             free:setUnsigned(7)
             m:addFixedValue(free)
             free:setName("seven")
             m:setSigned(true)
         end,
         function(g) return n(g):getMinValue():getUnsigned() end, 4},
        {"a base structure made signed, an override holding a limit", derived,
         function(g) g:getStructureByName("B"):setDefaultSigned(2) end,
         function(g) return g:getStructureByName("D"):getElementByName("k"):getMinValue():getType() end,
         K.VALUE_NUMBER_SIGNED},
    }
    for _, case in ipairs(cases) do
        local name, text, edit, query, expected = table.unpack(case)
        local grammar = read(text)
        edit(grammar)
        expectEqual(name .. " (memory)", expected, query(grammar))
        local path = folder .. "/korvanith_lua_edited_saved.grammar"
        local ok, problem = pcall(function() grammar:writeToFile(path) end)
        if not ok then
            fail(name, "the save raised " .. tostring(problem))
        else
            local again = K.Grammar(nil)
            again:readFromFile(path)
            expectEqual(name .. " (read back)", expected, query(again))
            expectEqual(name .. " (all reported)", reported(grammar), reported(again))
        end
    end
end

if #failures > 0 then
    for _, line in ipairs(failures) do print(line .. "\n") end
    error(#failures .. " Lua API case(s) failed")
end
print("all Lua API cases passed")
