-- The scripting API as Lua scripts see it, run by korvanith_lua_host inside
-- the engine's own Lua engine. Every case that fails is printed; the run
-- raises at the end when any did.
local K = korvanith
local failures = {}

local function fail(name, text)
    failures[#failures + 1] = name .. ": " .. text
end

local function expectEqual(name, expected, actual)
    if expected ~= actual then
        fail(name, "expected " .. tostring(expected) .. ", got " .. tostring(actual))
    end
end

-- Runs a chunk; it must give the value, or raise exactly the text after the
-- caller's position prefix ("chunk:line: ").
local function check(case)
    local chunk, problem = load(case.script, "=case", "t", setmetatable({K = K}, {__index = _G}))
    if not chunk then return fail(case.script, problem) end
    local ok, result = pcall(chunk)
    if case.error then
        if ok then return fail(case.script, "no error, got " .. tostring(result)) end
        local where, text = tostring(result):match("^(case:%d+: )(.*)$")
        if not where then return fail(case.script, "no position in '" .. tostring(result) .. "'") end
        expectEqual(case.script, case.error, text)
    else
        if not ok then return fail(case.script, tostring(result)) end
        expectEqual(case.script, case.value, result)
    end
end

local cases = {
    -- module functions and constants
    {script = "return K.GetCurrentByteOrder()", value = 3},
    {script = "return K.ENDIAN_BIG", value = 2},
    {script = "return K.BYTE_ARRAY_CLASS_NAME", value = "ByteArray"},
    -- argument count: methods count the object
    {script = "return K.GetCurrentByteOrder(1)", error = "Error in KorGetCurrentByteOrder expected 0..0 args, got 1"},
    {script = "return K.ByteArray().getLength()", error = "Error in ByteArray::getLength expected 1..1 args, got 0"},
    -- argument kinds
    {script = "local a = K.ByteArray() a:deleteRange({}, 1)",
     error = "Error in ByteArray::deleteRange (arg 2), expected 'long long' got 'table'"},
    {script = "return K.ByteArray().getLength(5)",
     error = "Error in ByteArray::getLength (arg 1), expected 'struct ByteArray *' got 'number'"},
    -- classes: another bound class, and userdata the binding did not make
    {script = "return K.ByteArray().getLength(K.Value())",
     error = "Error in ByteArray_getLength (arg 1), expected 'ByteArray *|struct ByteArray *' got 'Value *|struct Value *'"},
    {script = "return K.ByteArray().getLength(io.stdout)",
     error = "Error in ByteArray_getLength (arg 1), expected 'ByteArray *|struct ByteArray *' got 'userdata (unknown type)'"},
    {script = "return swig_type(io.stdout)", value = "userdata (unknown type)"},
    -- numeric strings are numbers; nil is a null object
    {script = "local v = K.Value() v:setUnsigned('258') return v:getUnsigned()", value = 258},
    {script = "return K.ByteArray().getLength(nil)", value = 0},
    -- negative unsigned numbers
    -- swig_type and swig_equals
    {script = "return swig_type(K.ByteArray())", value = "ByteArray *|struct ByteArray *"},
    {script = "return swig_type({})", value = "table"},
    {script = "local a = K.ByteArray() return swig_equals(a, K.ByteView(a):getByteArray())", value = true},
    {script = "return swig_equals(K.ByteArray(), K.ByteArray())", value = false},
    -- the state keeps its restrictions
    {script = "return package.loadlib == nil and io.popen == nil and package.cpath == ''", value = true},
    {script = "return (load(string.dump(function() end)))", value = nil},
}

for _, case in ipairs(cases) do check(case) end

-- A grammar read from a file and mapped, its results exported.
do
    local data = os.getenv("KORVANITH_TEST_DATA")
    local folder = os.getenv("KORVANITH_TEST_OUT") or "/tmp"
    local name = folder .. "/korvanith_lua.bin"
    local file = assert(io.open(name, "wb"))
    file:write("\1\18\52\127")
    file:close()
    local grammar = K.Grammar(nil)
    grammar:readFromFile(data .. "/grammars/lua-plain.grammar")
    local array = K.ByteArray()
    array:appendFile(name)
    expectEqual("mapped length", 4, array:getLength())
    local mapper = K.StructureMapper(grammar, array, nil)
    local results = mapper:process()
    if not results then
        fail("mapping", "no results")
    else
        local pair = results:getResultByName("Pair")
        expectEqual("Pair start", 1, pair and pair:getStartBytePos())
        expectEqual("Pair value", 0x1234, pair and pair:getValue():getUnsigned())
        expectEqual("missing result", nil, results:getResultByName("Nothing"))
        local exported = folder .. "/korvanith_lua.txt"
        results:exportToFile(exported, K.EXPORT_RESULTS_FORMAT_TEXT)
        local text = assert(io.open(exported, "rb")):read("*a")
        if not text:find("Pair", 1, true) then fail("export", "no Pair in '" .. text .. "'") end
    end
end

if #failures > 0 then
    for _, line in ipairs(failures) do print(line .. "\n") end
    error(#failures .. " Lua API case(s) failed")
end
print("all Lua API cases passed")
