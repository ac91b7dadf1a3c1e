-- Every refused call of the Lua classes says in words what was refused.
--
-- Draws calls from the classes themselves: every method of every object a
-- script can get (the grammar, its root node, its structures, a floating
-- one, a new one before it joins, the elements of every kind the grammar
-- holds and new ones, values, masks, byte arrays and views, results, a
-- mapper, logs). Each method's parameter types are asked of the binding
-- itself (the argument errors name the type a parameter expects), and the
-- arguments are drawn from the values of each type plus the odd ones: the
-- object itself, the root node, nil, '', control characters, expressions
-- that fail, indexes out of range, elements of the wrong kind, missing
-- files.
--
-- A refusal is a Lua error or a failure's text after the method's result.
-- Its text must be more than an engine code: a text that is only an engine
-- function's name and a return code's text (from the engine's rc.cpp)
-- counts as a bare refusal. It must have the README's one form too: the
-- method ("Structure.setName", the class for a constructor), its words, then
-- the engine function and its code's text in brackets; the binding's own
-- refusals of an argument's type (SWIG's) are the language's and left out.
-- Its bytes are whole UTF-8 characters. A refused call of a grammar's class
-- must leave the grammar's save as it was.
--
-- Runs in korvanith_lua_host. Environment: KORVANITH_WORDS_CALLS (calls per
-- method, default 12), KORVANITH_WORDS_SEED, KORVANITH_WORDS_SHOW,
-- KORVANITH_RC_TEXTS (the engine's rc.cpp), KORVANITH_TEST_DATA (the test
-- data folder), KORVANITH_TEST_OUT (a scratch folder).
local K = korvanith
local CALLS = tonumber(os.getenv("KORVANITH_WORDS_CALLS") or "12")
local SEED = tonumber(os.getenv("KORVANITH_WORDS_SEED") or "1")
local SHOW = os.getenv("KORVANITH_WORDS_SHOW")
local folder = os.getenv("KORVANITH_TEST_OUT") or "/tmp"


local readFile = require("testfiles").read

local codes = {}
do
    local source = assert(readFile(assert(os.getenv("KORVANITH_RC_TEXTS"), "KORVANITH_RC_TEXTS not set")))
    for text in source:gmatch('{%d+, "([^"]+)"}') do codes[text] = true end
end

-- Only an engine function's name and a code's text (or two of them).
local function isBare(text)
    local parts = {}
    local rest = text
    while true do
        local head, tail = rest:match("^(.-): (.*)$")
        if not head then break end
        parts[#parts + 1] = head
        rest = tail
    end
    if #parts == 0 or not codes[rest] then return false end
    for _, part in ipairs(parts) do
        if not part:match("^[A-Z][A-Za-z0-9]*$") then return false end
    end
    return true
end

-- SWIG's refusal of an argument it cannot convert.
local function isConversion(text)
    return text:find("Error in ", 1, true) or text:find("expected ", 1, true) or text:find(" got ", 1, true) or
           text:find("argument #", 1, true) or text:find("number out of range", 1, true) or
           text:find("embedded null byte", 1, true) or text:find("pattern length", 1, true)
end

-- Whether every character of the text is whole UTF-8 (Lua 5.2 has no utf8
-- library).
local function isWholeUtf8(text)
    local at = 1
    while at <= #text do
        local lead = text:byte(at)
        local size = lead < 0x80 and 1 or lead >= 0xF0 and 4 or lead >= 0xE0 and 3 or lead >= 0xC0 and 2 or 0
        if size == 0 or at + size - 1 > #text then return false end
        for next = at + 1, at + size - 1 do
            if text:byte(next) < 0x80 or text:byte(next) >= 0xC0 then return false end
        end
        at = at + size
    end
    return true
end

-- The method, words, then "(EngineFunction: code's text)", in whole UTF-8
-- characters.
local function isFormatted(text, method)
    local head, _, code = text:match("^(%S-):? .*%(([A-Z][%w_]*): ([^()]+)%)$")
    return head == method and codes[code] ~= nil and isWholeUtf8(text)
end

-- A {number n (1 to 9), script element se, offset o (to A, addition 8),
-- string s (zero-terminated)}; B extends A {number m}; C (length, repeat
-- counts) {binary b, nested N {x}, reference r to B, grammar reference gr}.
local grammarFile = assert(os.getenv("KORVANITH_TEST_DATA"), "KORVANITH_TEST_DATA not set") ..
               "/grammars/refusal-words.grammar"
local missing = folder .. "/missing/x.grammar"
local KINDS = {K.ELEMENT_BINARY, K.ELEMENT_CUSTOM, K.ELEMENT_GRAMMAR_REF, K.ELEMENT_NUMBER, K.ELEMENT_OFFSET,
               K.ELEMENT_SCRIPT, K.ELEMENT_STRING, K.ELEMENT_STRUCTURE, K.ELEMENT_STRUCTURE_REF}
local TEXTS = {false, "", "\1", "\t", "x", "((", "1/0", "nosuch", "A", "n", "UTF-8", "-1", "8"}
local NUMBERS = {-1, 0, 1, 7, 99, 2 ^ 31 - 1}
local UNSIGNED = {0, 1, 7, 99, 255}
local ENUMS = {-1, 0, 1, 2, 3, 4, 9, 99}
local REALS = {0.5, -1.0, 1e39}
local PATHS = {missing, folder, "", false, folder .. "/out.grammar"}

-- A fresh grammar and an object of every class, for one call. false
-- stands for nil in the tables.
local function world()
    local g = K.Grammar(nil)
    g:readFromFile(grammarFile)
    local w = {grammar = g}
    local a, b, c = g:getStructureByName("A"), g:getStructureByName("B"), g:getStructureByName("C")
    local floating = K.Structure(g)
    floating:setName("F")
    g:addStructure(floating)
    floating:setParent(c, false)
    floating:setFloating(true)
    c:addFloatingStructure(floating)
    w.Structure = {g:getRootNode(), a, b, c, c:getElementByName("N"):getStructure(), floating, K.Structure(g),
                   K.Structure(nil)}
    w.Element = {a:getElementByName("n"), a:getElementByName("se"), a:getElementByName("o"),
                 a:getElementByName("s"), b:getElementByName("m"), c:getElementByName("b"),
                 c:getElementByName("N"), c:getElementByName("r"), c:getElementByName("gr"),
                 K.Element(K.ELEMENT_NUMBER, nil, false)}
    for _, kind in ipairs(KINDS) do w.Element[#w.Element + 1] = K.Element(kind, "new" .. kind, true) end
    local value = K.Value()
    value:setUnsigned(5)
    w.Value = {value, K.Value(), w.Element[1]:getMinValue()}
    local array = K.ByteArray()
    for position, byte in ipairs({1, 2, 3, 4, 5}) do array:insertByte(position - 1, byte) end
    w.ByteArray = {array}
    w.ByteView = {K.ByteView(array)}
    local log, source = K.Log(), K.LogSrc()
    log:attachSource(source)
    w.Log, w.LogSrc = {log}, {source}
    local results = K.Results()
    w.Results = {results}
    w.Result = {results:addStructureStart(a, 0, 0, "A", true), results:getRootResult()}
    w.StructureMapper = {K.StructureMapper(g, array, source)}
    w.Mask = {K.Mask()}
    w.KorString = {K.KorString(nil)}
    w.Grammar = {g}
    return w
end

-- What a call answered: an error's text without its position, or the
-- failure's text after a result; nil when it was carried out.
local function refusal(ok, ...)
    if not ok then
        local text = tostring((...))
        return (text:gsub("^[^:]*:%d+: ", ""))
    end
    local count = select("#", ...)
    if count >= 2 and type(select(2, ...)) == "string" then return select(2, ...) end
    return nil
end

-- The parameter types of a method, asked of its argument checks: the
-- count's range from a call with too many arguments, then each type from a
-- table in its place.
local function parameterTypes(method, object)
    local ok, problem = pcall(method, object, {}, {}, {}, {}, {}, {}, {}, {}, {})
    if ok then return nil end
    local high = tonumber(tostring(problem):match("expected %d+%.%.(%d+) args"))
    if not high then return {"char const *"} end  -- the overloaded setDescription: text or string
    local types, arguments = {}, {object}
    for position = 2, high do
        for i = position, high do arguments[i] = {} end
        local _, text = pcall(method, table.unpack(arguments, 1, high))
        local expected = tostring(text):match("%(arg " .. position .. "%), expected '([^']+)'")
        if not expected then return nil end
        types[#types + 1] = expected
        local sample = nil
        if expected == "char const *" or expected == "char *" then sample = "x"
        elseif expected == "bool" then sample = true
        elseif not expected:find("%*") then sample = 1 end
        arguments[position] = sample
    end
    return types
end

local function candidates(w, type, methodName, object)
    local cls = type:match("^struct (%w+) %*$") or type:match("^(%w+) %*$")
    if cls and w[cls] then
        local list = {false, object}
        for _, item in ipairs(w[cls]) do list[#list + 1] = item end
        return list
    end
    if type:find("%*") then return {false} end
    if type == "char const *" or type == "char *" then
        return (methodName:find("File") or methodName == "LogDest") and PATHS or TEXTS
    end
    if type == "bool" then return {true, false} end
    if type == "float" or type == "double" then return REALS end
    if type == "size_t" or type == "unsigned char" or type == "unsigned long long" then return UNSIGNED end
    if type:match("^[A-Z_]+$") then return ENUMS end
    return NUMBERS
end

local function saved(w, name)
    local ok, problem = pcall(w.grammar.writeToFile, w.grammar, name)
    if not ok then return "refused: " .. tostring(problem) end
    return readFile(name)
end

local CLASSES = {"Grammar", "Structure", "Element", "Value", "Mask", "ByteArray", "ByteView", "Results", "Result",
                 "StructureMapper", "LogSrc", "Log", "KorString"}
local SKIP = {__disown = true, process = true, dump = true}
math.randomseed(SEED)
local counts = {calls = 0, refused = 0, bare = 0, changed = 0, unformatted = 0}
local bare, changed, shown, unformatted = {}, {}, {}, {}
local sample = world()
for _, cls in ipairs(CLASSES) do
    local object = sample[cls][1]
    local methods = getmetatable(object)[".fn"]
    local names = {}
    for name in pairs(methods) do
        if not SKIP[name] then names[#names + 1] = name end
    end
    table.sort(names)
    for _, name in ipairs(names) do
        local types = parameterTypes(methods[name], object)
        for _ = 1, types and CALLS or 0 do
            local w = world()
            local target = w[cls][math.random(#w[cls])]
            local arguments = {}
            for i, type in ipairs(types) do
                local list = candidates(w, type, name, target)
                local pick = list[math.random(#list)]
                arguments[i] = pick ~= false and pick or nil
            end
            local grammarClass = cls == "Grammar" or cls == "Structure" or cls == "Element"
            local before = grammarClass and saved(w, folder .. "/before.grammar") or nil
            counts.calls = counts.calls + 1
            local text = refusal(pcall(methods[name], target, table.unpack(arguments, 1, #types)))
            if text then
                counts.refused = counts.refused + 1
                local key = cls .. "." .. name
                shown[key .. " " .. (text:match("%(([^()]*)%)$") or text)] = key .. ": " .. text
                if isBare(text) then
                    counts.bare = counts.bare + 1
                    bare[key .. ": " .. text] = true
                end
                if not isConversion(text) and not isFormatted(text, key) then
                    counts.unformatted = counts.unformatted + 1
                    unformatted[key] = unformatted[key] or text
                end
                if grammarClass and saved(w, folder .. "/after.grammar") ~= before then
                    counts.changed = counts.changed + 1
                    changed[key .. ": " .. text] = true
                end
            end
        end
    end
end
-- The constructors with the same argument tables.
for _ = 1, CALLS * 4 do
    local pick = ENUMS[math.random(#ENUMS)]
    local name = TEXTS[math.random(#TEXTS)]
    counts.calls = counts.calls + 1
    local text = refusal(pcall(K.Element, pick, name ~= false and name or nil, math.random(2) == 1))
    if text then
        counts.refused = counts.refused + 1
        shown["Element " .. text] = "Element: " .. text
        if isBare(text) then
            counts.bare = counts.bare + 1
            bare["Element: " .. text] = true
        end
        if not isConversion(text) and not isFormatted(text, "Element") then
            counts.unformatted = counts.unformatted + 1
            unformatted.Element = unformatted.Element or text
        end
    end
end

print(string.format("refusal words: %d calls, %d refused, %d with only an engine code, %d not in the one form, "
                    .. "%d refused yet changed the save",
                    counts.calls, counts.refused, counts.bare, counts.unformatted, counts.changed))
local function listed(set, prefix)
    local keys = {}
    for key in pairs(set) do keys[#keys + 1] = key end
    table.sort(keys)
    for _, key in ipairs(keys) do print("  " .. prefix .. (type(set[key]) == "string" and set[key] or key)) end
end
if SHOW then listed(shown, "") end
listed(bare, "bare: ")
listed(changed, "changed: ")
for method, text in pairs(unformatted) do print("  not in the one form: " .. method .. "   e.g. " .. text) end
assert(counts.bare == 0 and counts.changed == 0 and counts.unformatted == 0,
       "refusals without words or not in the one form, or refused calls that changed the save")
