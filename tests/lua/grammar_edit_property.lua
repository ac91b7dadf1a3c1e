-- Random grammar edits through the Lua classes keep memory and file alike:
-- the Lua side of tests/python/grammar_edit_property.py (see there). The
-- editing methods are the class metatables' own functions whose names say
-- they change something; their argument counts and kinds come from the
-- binding's argument checks, asked once on throwaway objects.
-- Environment: KORVANITH_PROPERTY_SEEDS, KORVANITH_PROPERTY_FIRST,
-- KORVANITH_PROPERTY_KEEP_GOING, KORVANITH_PROPERTY_OPEN, KORVANITH_MAPFILE,
-- KORVANITH_TEST_OUT.
local K = korvanith
local folder = os.getenv("KORVANITH_TEST_OUT") or "/tmp"
local mapfile = os.getenv("KORVANITH_MAPFILE")
local first = tonumber(os.getenv("KORVANITH_PROPERTY_FIRST") or "1")
local count = tonumber(os.getenv("KORVANITH_PROPERTY_SEEDS") or "200")
local keepGoing = os.getenv("KORVANITH_PROPERTY_KEEP_GOING") ~= nil
local stillOpen = {}
for name in (os.getenv("KORVANITH_PROPERTY_OPEN") or ""):gmatch("[^,]+") do stillOpen[name] = true end
local function say(text) io.write(text, "\n") end
local EDITING = {"set", "add", "append", "insert", "delete", "remove", "move", "clear"}
local NOT_EDITS = {readFromFile = true, writeToFile = true}
local GETTING = {"get", "is", "must"}
local NOT_SETTINGS = {getGrammar = true, getRootNode = true, getEnclosingStructure = true}

local function startsWithAny(name, prefixes)
    for _, prefix in ipairs(prefixes) do
        if name:sub(1, #prefix) == prefix then return true end
    end
    return false
end

local function path(name) return folder .. "/" .. name end

local function readFile(name)
    local file = io.open(name, "rb")
    if not file then return nil end
    local text = file:read("*a")
    file:close()
    return text
end

local function writeFile(name, text)
    local file = assert(io.open(name, "wb"))
    file:write(text)
    file:close()
end

-- A Park-Miller generator: the same sequence on every platform.
local function Random(seed)
    local state = (seed * 7919 + 17) % 2147483647
    local rnd = {}
    function rnd.next()
        state = (state * 16807) % 2147483647
        return state / 2147483647
    end
    function rnd.int(low, high) return low + math.floor(rnd.next() * (high - low + 1)) end
    function rnd.choice(list) return list[rnd.int(1, #list)] end
    return rnd
end

-- The argument kinds of a method, from the binding's own checks: a call
-- with too few arguments names the count, a table in place N names the kind
-- of argument N. Earlier places get a value of their kind meanwhile.
local SAMPLES = {
    ["int"] = 0, ["bool"] = false, ["char const *"] = "x", ["float"] = 0.0,
}
local function argumentKinds(object, name, sample)
    local method = object[name]
    local ok, message = pcall(method, object)
    local wanted = message and tostring(message):match("expected (%d+)%.%.%d+ args")
    if ok or not wanted then return nil end
    local kinds = {}
    for place = 2, tonumber(wanted) do
        local arguments = {}
        for index = 2, place - 1 do arguments[#arguments + 1] = sample(kinds[index - 1]) end
        arguments[#arguments + 1] = {}
        for _ = place + 1, tonumber(wanted) do arguments[#arguments + 1] = {} end
        local _, problem = pcall(method, object, table.unpack(arguments))
        local kind = problem and tostring(problem):match("%(arg " .. place .. "%), expected '([^']+)'")
        if not kind and problem and tostring(problem):find("overloaded", 1, true) then
            kind = tostring(problem):match("%(([^)]*char const %*)%)") and "char const *" or "any"
        end
        kinds[#kinds + 1] = kind or "any"
    end
    return kinds
end

local function functionsOf(object)
    return getmetatable(object)[".fn"]
end

local function throwaway()
    local grammar = K.Grammar(nil)
    local structure = K.Structure(grammar)
    structure:setName("S")
    grammar:addStructure(structure)
    local element = K.Element(K.ELEMENT_NUMBER, "n", true)
    structure:appendElement(element)
    return grammar, structure, element
end

local function sampleOf(kinds)
    local _, structure, element = throwaway()
    return function(kind)
        if SAMPLES[kind] ~= nil then return SAMPLES[kind] end
        if kind == "Structure *" or kind == "HSTRUCTURE" then return structure end
        if kind == "Element *" then return element end
        if kind == "Value *" then return K.Value() end
        return 0
    end
end

local function editingMethods(object)
    local methods = {}
    local sample = sampleOf()
    local names = {}
    for name in pairs(functionsOf(object)) do names[#names + 1] = name end
    table.sort(names)
    for _, name in ipairs(names) do
        if startsWithAny(name, EDITING) and not NOT_EDITS[name] then
            local kinds = argumentKinds(object, name, sample)
            if kinds then methods[#methods + 1] = {name = name, kinds = kinds} end
        end
    end
    return methods
end

local function getters(object)
    local found = {}
    for name in pairs(functionsOf(object)) do
        if startsWithAny(name, GETTING) and not NOT_SETTINGS[name] then
            local ok, message = pcall(object[name], object)
            if ok or not tostring(message):find("args, got", 1, true) then found[#found + 1] = name end
        end
    end
    table.sort(found)
    return found
end

local probeGrammar, probeStructure, probeElement = throwaway()
local METHODS = {
    {class = "Grammar", list = editingMethods(probeGrammar)},
    {class = "Structure", list = editingMethods(probeStructure)},
    {class = "Element", list = editingMethods(probeElement)},
}
local GETTERS = {Grammar = getters(probeGrammar), Structure = getters(probeStructure), Element = getters(probeElement)}

local function describe(value)
    if type(value) == "userdata" then
        local kind = getmetatable(value)[".type"]
        if kind == "Structure" or kind == "Element" then return kind .. " " .. tostring(value:getName()) end
        if kind == "Value" then
            local ok, text = pcall(value.getString, value)
            return "Value " .. (ok and tostring(text) or "?")
        end
        return tostring(kind)
    end
    return tostring(value)
end

local function settings(object, names)
    local shown = {}
    for _, name in ipairs(names) do
        local outcome = table.pack(pcall(object[name], object))
        if not outcome[1] then
            shown[#shown + 1] = name .. "=raises"
        elseif outcome[3] ~= nil then
            shown[#shown + 1] = name .. "=fails"
        else
            shown[#shown + 1] = name .. "=" .. describe(outcome[2])
        end
    end
    return table.concat(shown, " ")
end

local function allStructures(grammar)
    local found = {}
    local function walk(structure, where, depth)
        found[#found + 1] = {where = where, structure = structure}
        if depth > 6 then return end
        for index = 0, structure:getElementCount() - 1 do
            local element = structure:getElementByIndex(index)
            if element and element:getType() == K.ELEMENT_STRUCTURE then
                local nested = element:getStructure()
                if nested then walk(nested, where .. "/" .. index .. ":" .. tostring(nested:getName()), depth + 1) end
            end
        end
    end
    for index = 0, grammar:getStructureCount() - 1 do
        local structure = grammar:getStructureByIndex(index)
        walk(structure, index .. ":" .. tostring(structure:getName()), 0)
    end
    return found
end

local function snapshot(grammar)
    local lines = {"grammar " .. settings(grammar, GETTERS.Grammar)}
    for _, entry in ipairs(allStructures(grammar)) do
        local structure = entry.structure
        lines[#lines + 1] = entry.where .. " " .. settings(structure, GETTERS.Structure)
        for index = 0, structure:getElementCount() - 1 do
            lines[#lines + 1] = entry.where .. "[" .. index .. "] " ..
                                settings(structure:getElementByIndex(index), GETTERS.Element)
        end
    end
    return lines
end

local function difference(a, b)
    for index = 1, math.max(#a, #b) do
        if a[index] ~= b[index] then return tostring(a[index]) .. "\n      vs " .. tostring(b[index]) end
    end
    return nil
end

-- The grammar file of a seed: the shape of the Python check's grammars.
local function randomGrammar(rnd)
    local nextId = 1
    local function ident() nextId = nextId + 1 return nextId end
    local letters, used = "abcdefghijklmopqrstuvwxyz", 0
    local function letter() used = used + 1 return letters:sub(used, used) end
    local function element(name)
        local kind = rnd.choice({"number", "binary", "string"})
        local length = rnd.choice({"1", "2"})
        if kind == "number" then
            local fixed = ""
            if rnd.next() < 0.3 then fixed = '<fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/>' end
            local must = (fixed ~= "" and rnd.next() < 0.5) and ' mustmatch="yes"' or ""
            return ('<number name="%s" id="%d" type="integer" length="%s"%s>%s</number>'):format(
                name, ident(), length, must, fixed)
        elseif kind == "binary" then
            return ('<binary name="%s" id="%d" length="%s"/>'):format(name, ident(), length)
        end
        return ('<string name="%s" id="%d" type="fixed-length" length="%s"/>'):format(name, ident(), length)
    end
    local ids = {}
    for _, name in ipairs({"B", "D", "E", "NB", "X"}) do ids[name] = ident() end
    local baseElements = {}
    for _ = 1, rnd.int(1, 3) do baseElements[#baseElements + 1] = element(letter()) end
    local nestedBase = rnd.next() < 0.5
    local nestedElements = {}
    for index = 1, rnd.int(1, 3) do nestedElements[#nestedElements + 1] = element("n" .. index) end
    local nested = ('<structure name="N" id="%d"%s>%s</structure>'):format(
        ident(), nestedBase and (' extends="id:%d"'):format(ids.NB) or "", table.concat(nestedElements))
    table.insert(baseElements, rnd.int(1, #baseElements + 1), nested)
    local structures = {B = ('<structure name="B" id="%d">%s</structure>'):format(ids.B, table.concat(baseElements))}
    if nestedBase then
        structures.NB = ('<structure name="NB" id="%d">%s</structure>'):format(ids.NB, element("m1"))
    end
    local overrides = {}
    if rnd.next() < 0.7 then overrides[#overrides + 1] = ('<number name="a" id="%d" length="4"/>'):format(ident()) end
    for _ = 1, rnd.int(0, 2) do overrides[#overrides + 1] = element(letter()) end
    structures.D = ('<structure name="D" id="%d" extends="id:%d">%s</structure>'):format(
        ids.D, ids.B, table.concat(overrides))
    if rnd.next() < 0.7 then
        structures.E = ('<structure name="E" id="%d" extends="id:%d">%s</structure>'):format(
            ids.E, ids.D, element(letter()))
    end
    if rnd.next() < 0.4 then
        local targets = {"B", "D"}
        if structures.E then targets[#targets + 1] = "E" end
        structures.X = ('<structure name="X" id="%d">%s<structref name="r" id="%d" structure="id:%d"/></structure>')
            :format(ids.X, element(letter()), ident(), ids[rnd.choice(targets)])
    end
    local order = {"NB", "B", "D", "E", "X"}
    if rnd.next() < 0.5 then order = {"X", "E", "D", "B", "NB"} end
    local present, body = {}, {}
    for _, name in ipairs(order) do
        if structures[name] then
            present[#present + 1] = name
            body[#body + 1] = structures[name]
        end
    end
    return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17"><grammar name="Random" start="id:%d">%s' ..
            '</grammar></rero>'):format(ids[rnd.choice(present)], table.concat(body))
end

local function read(name)
    local grammar = K.Grammar(nil)
    local _, failure = grammar:readFromFile(name)
    if failure then error("reading " .. name .. ": " .. failure) end
    return grammar
end

local function save(grammar, name)
    local _, failure = grammar:writeToFile(path(name))
    if failure then return nil, failure end
    return readFile(path(name))
end

local function mapping(grammar, content)
    local array = K.ByteArray()
    if #content > 0 then array:fillRange(0, #content, content, #content) end
    local mapper = K.StructureMapper(grammar, array, nil)
    local ok, results = pcall(mapper.process, mapper)
    if not ok or not results then return "raises" end
    results:exportToFile(path("results.txt"), K.EXPORT_RESULTS_FORMAT_TEXT)
    return readFile(path("results.txt"))
end

local function checkSaved(grammar, data)
    local saved, failure = save(grammar, "first.grammar")
    if not saved then return "the save fails: " .. failure end
    local ok, again = pcall(read, path("first.grammar"))
    if not ok then return "the save cannot be read back: " .. tostring(again) end
    local differs = difference(snapshot(grammar), snapshot(again))
    if differs then return "memory and read-back differ: " .. differs end
    if save(again, "second.grammar") ~= saved then return "a second save differs" end
    if mapfile then
        writeFile(path("data.bin"), data[1])
        local _, how, code = os.execute(("ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 '%s' -q '%s' '%s' 2> '%s'"):format(
            mapfile, path("first.grammar"), path("data.bin"), path("mapfile.log")))
        -- The shell's codes for a program it could not run: no check was made.
        if how == "exit" and (code == 126 or code == 127) then
            return "the mapping program could not run: " .. (readFile(path("mapfile.log")) or "")
        end
        for line in (readFile(path("mapfile.log")) or ""):gmatch("[^\n]+") do
            if line:find(" SRD ", 1, true) or line:find("nconsisten", 1, true) then
                return "reading the save logs: " .. line
            end
        end
    end
    for _, content in ipairs(data) do
        if mapping(grammar, content) ~= mapping(again, content) then return "the mapping of some data differs" end
    end
    return nil
end

local function runSequence(seed, calls)
    local rnd = Random(seed)
    local keep = {}
    writeFile(path("random.grammar"), randomGrammar(rnd))
    local data = {}
    for index = 1, 3 do
        local bytes = {}
        for _ = 1, rnd.int(0, 20) do bytes[#bytes + 1] = string.char(rnd.int(0, 3)) end
        data[index] = table.concat(bytes)
    end
    local grammar = read(path("random.grammar"))
    local problem = checkSaved(grammar, data)
    if problem then return "the grammar as generated: " .. problem end

    local function argument(kind)
        local structures = allStructures(grammar)
        if kind == "Element *" then
            local elements = {}
            for _, entry in ipairs(structures) do
                for index = 0, entry.structure:getElementCount() - 1 do
                    elements[#elements + 1] = entry.structure:getElementByIndex(index)
                end
            end
            if rnd.next() < 0.3 or #elements == 0 then
                local element = K.Element(rnd.choice({K.ELEMENT_NUMBER, K.ELEMENT_BINARY, K.ELEMENT_STRING}),
                                          rnd.choice({"a", "n1", "new", "B", "z"}), true)
                element:setLength(rnd.choice({"1", "2"}), K.LENGTH_UNIT_BYTES)
                keep[#keep + 1] = element
                return element, "new element " .. element:getName()
            end
            local element = rnd.choice(elements)
            return element, "element " .. tostring(element:getName())
        elseif kind == "Structure *" or kind == "HSTRUCTURE" then
            local choice = rnd.next()
            if choice < 0.15 then return nil, "nil" end
            if choice < 0.35 then
                local structure = K.Structure(grammar)
                structure:setName(rnd.choice({"New", "N", "B", "D"}))
                structure:appendElement(K.Element(K.ELEMENT_BINARY, "x", true))
                keep[#keep + 1] = structure
                return structure, "new structure " .. structure:getName()
            end
            local structure = rnd.choice(structures).structure
            return structure, "structure " .. tostring(structure:getName())
        elseif kind == "bool" then
            local value = rnd.next() < 0.5
            return value, tostring(value)
        elseif kind == "int" then
            local value = rnd.int(-1, 6)
            return value, tostring(value)
        elseif kind == "float" then
            local value = rnd.choice({0.0, 0.5, 1.0})
            return value, tostring(value)
        elseif kind == "Value *" then
            local value = K.Value()
            value:setUnsigned(rnd.int(0, 3))
            return value, "value"
        elseif kind == "char const *" or kind == "any" then
            local value = rnd.choice({"a", "b", "n1", "N", "B", "D", "E", "z", "1", "2", "a + 1", "", "UTF-8",
                                      "nonsense", false})
            if value == false then return nil, "nil" end
            return value, ("%q"):format(value)
        end
        -- An enumeration.
        local value = rnd.int(0, 4)
        return value, tostring(value)
    end

    for _ = 1, rnd.int(1, 5) do
        local pick = rnd.choice(METHODS)
        local target, where
        if pick.class == "Grammar" then
            target, where = grammar, "grammar"
        else
            local entry = rnd.choice(allStructures(grammar))
            target, where = entry.structure, entry.where
            if pick.class == "Element" then
                local elements = target:getElementCount()
                if elements == 0 then
                    target = nil
                else
                    local index = rnd.int(0, elements - 1)
                    target, where = target:getElementByIndex(index), where .. "[" .. index .. "]"
                end
            end
        end
        if target then
            local method = rnd.choice(pick.list)
            local values, shown = {}, {}
            for index, kind in ipairs(method.kinds) do
                values[index], shown[index] = argument(kind)
            end
            calls[#calls + 1] = where .. ":" .. method.name .. "(" .. table.concat(shown, ", ") .. ")"
            local before = snapshot(grammar)
            local beforeSaved = save(grammar, "before.grammar")
            local outcome = table.pack(pcall(target[method.name], target, table.unpack(values, 1, #method.kinds)))
            if not outcome[1] or outcome[3] ~= nil then
                local differs = difference(before, snapshot(grammar))
                if differs then return "refused but changed: " .. differs end
                if save(grammar, "before.grammar") ~= beforeSaved then return "refused but the save changed" end
                calls[#calls] = calls[#calls] .. " -> refused"
            else
                problem = checkSaved(grammar, data)
                if problem then return problem end
            end
        end
    end
    return nil
end

local names = {}
for _, methods in ipairs(METHODS) do
    local list = {}
    for _, method in ipairs(methods.list) do list[#list + 1] = method.name .. "(" .. table.concat(method.kinds, ", ") .. ")" end
    names[#names + 1] = methods.class .. " " .. table.concat(list, " ")
end
say("editing methods: " .. table.concat(names, "; "))
local failed, known = 0, 0
for seed = first, first + count - 1 do
    local calls = {}
    local ok, problem = pcall(runSequence, seed, calls)
    if not ok then problem = "the check raised: " .. tostring(problem) end
    if problem then
        local last = (calls[#calls] or ""):match(":([%w_]+)%(") or ""
        if stillOpen[last] then known = known + 1 else failed = failed + 1 end
        if keepGoing or (failed <= 5 and not stillOpen[last]) then
            say(("seed %d: %s\n    calls: %s"):format(seed, problem, table.concat(calls, "; ")))
        end
    end
end
say(("sequences failing in a call whose fault is still open: %d"):format(known))
say(("%d passed, %d failed"):format(count - failed - known, failed))
if failed > 0 then error(failed .. " of " .. count .. " sequences failed") end
