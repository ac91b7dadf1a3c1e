-- Random grammar edits through the Lua classes keep memory and file alike:
-- the Lua side of tests/python/grammar_edit_property.py (see there). The
-- editing methods are the class metatables' own functions whose names say
-- they change something; their argument counts and kinds come from the
-- binding's argument checks, asked once on throwaway objects. The plans of
-- the Python check are drawn as there, their calls found among the editing
-- methods by name and argument kinds (ROLES); what a sequence created is a
-- target and an argument of later calls.
-- Environment: KORVANITH_PROPERTY_SEEDS, KORVANITH_PROPERTY_FIRST,
-- KORVANITH_PROPERTY_KEEP_GOING, KORVANITH_PROPERTY_STEPS (calls per sequence at most),
-- KORVANITH_PROPERTY_OPEN (method names, or method:kind), KORVANITH_MAPFILE,
-- KORVANITH_TEST_OUT; KORVANITH_PROPERTY_MODE=wide runs the wide check (see
-- there), with KORVANITH_PROPERTY_JOBS, KORVANITH_PROPERTY_TRACE,
-- KORVANITH_TEST_DATA, KORVANITH_HOST and KORVANITH_SCRIPT.
local K = korvanith
local folder = os.getenv("KORVANITH_TEST_OUT") or "/tmp"
local mapfile = os.getenv("KORVANITH_MAPFILE")
local first = tonumber(os.getenv("KORVANITH_PROPERTY_FIRST") or "1")
local count = tonumber(os.getenv("KORVANITH_PROPERTY_SEEDS") or "200")
local keepGoing = os.getenv("KORVANITH_PROPERTY_KEEP_GOING") ~= nil
local steps = tonumber(os.getenv("KORVANITH_PROPERTY_STEPS") or "8")
local stillOpen = {}
for name in (os.getenv("KORVANITH_PROPERTY_OPEN") or ""):gmatch("[^,]+") do stillOpen[name] = true end
local function say(text) io.write(text, "\n") end
local EDITING = {"set", "add", "append", "insert", "delete", "remove", "move", "clear"}
local NOT_EDITS = {readFromFile = true, writeToFile = true}
local GETTING = {"get", "is", "must"}
local NOT_SETTINGS = {getGrammar = true, getRootNode = true, getEnclosingStructure = true}

-- The arguments drawn for texts (false stands for nil), indexes and
-- numbers; the wide check adds the odd ones (WIDE_TEXTS, WIDE_INTS). The
-- Python check has the same tables.
local TEXTS = {"a", "b", "n1", "N", "B", "D", "E", "Q", "z", "0", "1", "2", "-1", "a + 1", "", "UTF-8", "nonsense", false}
local INDEXES = {-1, 0, 1, 2, 3, 4, 5, 6}
local FLOATS = {0.0, 0.5, 1.0, 1.5, -1.0}

local function startsWithAny(name, prefixes)
    for _, prefix in ipairs(prefixes) do
        if name:sub(1, #prefix) == prefix then return true end
    end
    return false
end

local function path(name) return folder .. "/" .. name end

local readFile = require("testfiles").read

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
    -- An overloaded method: the form that takes a text.
    if not ok and tostring(message):find("::[%w_]+%(char const %*%)") then return {"char const *"} end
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

local function zeroArgumentGetters(value)
    local found = {}
    for name in pairs(functionsOf(value)) do
        if startsWithAny(name, GETTING) then
            local ok, message = pcall(value[name], value)
            if ok or not tostring(message):find("args, got", 1, true) then found[#found + 1] = name end
        end
    end
    table.sort(found)
    return found
end

local function getters(object)
    local found = {}
    for _, name in ipairs(zeroArgumentGetters(object)) do
        if not NOT_SETTINGS[name] then found[#found + 1] = name end
    end
    return found
end

local probeGrammar, probeStructure, probeElement = throwaway()
local CONSTRUCTOR = "<constructor>"
local METHODS = {
    {class = "Grammar", list = editingMethods(probeGrammar)},
    {class = "Structure", list = editingMethods(probeStructure)},
    {class = "Element", list = editingMethods(probeElement)},
}
table.insert(METHODS[2].list, {name = CONSTRUCTOR, kinds = {}})
table.insert(METHODS[3].list, {name = CONSTRUCTOR, kinds = {}})
-- Every kind of element the binding names.
local ELEMENT_KINDS = {}
for name, value in pairs(K) do
    if type(name) == "string" and name:match("^ELEMENT_[A-Z_]+$") and type(value) == "number" then
        ELEMENT_KINDS[#ELEMENT_KINDS + 1] = name
    end
end
table.sort(ELEMENT_KINDS)
local GETTERS = {Grammar = getters(probeGrammar), Structure = getters(probeStructure), Element = getters(probeElement),
                 Value = getters(K.Value())}

-- What the plans' calls do, each among the editing members that do it, by
-- name and argument kinds.
local function members(index, test)
    local found = {}
    for _, method in ipairs(METHODS[index].list) do
        if method.name ~= CONSTRUCTOR and test(method.name, method.kinds) then found[#found + 1] = method end
    end
    return found
end
local function startsWith(name, prefixes) return startsWithAny(name, prefixes) end
local ROLES = {
    countLink = members(2, function(name, kinds)
        return #kinds == 1 and kinds[1] == "Element *" and not startsWith(name, {"append", "insert"})
    end),
    baseChange = members(2, function(_, kinds) return #kinds == 2 and kinds[1] == "Structure *" and kinds[2] == "bool" end),
    join = members(1, function(name, kinds) return kinds[1] == "Structure *" and startsWith(name, {"add", "insert"}) end),
    grow = members(2, function(name, kinds) return kinds[1] == "Element *" and startsWith(name, {"append", "insert"}) end),
    delete = members(2, function(name) return startsWith(name, {"delete"}) end),
    rename = members(2, function(name, kinds) return #kinds == 1 and kinds[1] == "char const *" and name:sub(-4) == "Name" end),
    renameElement = members(3, function(name, kinds)
        return #kinds == 1 and kinds[1] == "char const *" and name:sub(-4) == "Name"
    end),
}

local settings
local function describe(value)
    if type(value) == "userdata" then
        local kind = getmetatable(value)[".type"]
        if kind == "Structure" or kind == "Element" then return kind .. " " .. tostring(value:getName()) end
        -- Every reading of a value: its type, name and contents (a limit
        -- read back as another type shows here).
        if kind == "Value" then return "Value(" .. settings(value, GETTERS.Value) .. ")" end
        return tostring(kind)
    end
    return tostring(value)
end

function settings(object, names)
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

-- How deep the checks walk nested structures: less in a near-bound family,
-- whose copies of copies are many (the save's reading checks them).
local walkDepth = 7
local function allStructures(grammar)
    local found = {}
    local function walk(structure, where, depth)
        found[#found + 1] = {where = where, structure = structure}
        if depth >= walkDepth then return end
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
        if structure then
            walk(structure, index .. ":" .. tostring(structure:getName()), 0)
        else  -- a top-level element that is no structure
            found[#found + 1] = {where = index .. ":none"}
        end
    end
    return found
end

local function snapshot(grammar)
    local lines = {"grammar " .. settings(grammar, GETTERS.Grammar),
                   "root " .. settings(grammar:getRootNode(), GETTERS.Structure)}
    for _, entry in ipairs(allStructures(grammar)) do
        local structure = entry.structure
        lines[#lines + 1] = entry.where .. " " .. (structure and settings(structure, GETTERS.Structure) or "")
        for index = 0, (structure and structure:getElementCount() or 0) - 1 do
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

-- The grammar file of a seed, in the shapes of the Python check's grammars:
-- a chain of two to four structures (A, B, D, E), a nested N in one of them
-- with or without a base of its own (X or Y), at times with an M inside, an
-- N in a later structure of the chain standing for it with or without a base
-- of its own, elements standing for inherited ones, repeat counts, structure
-- references and offsets into bases, derived and nested structures, and any
-- file order. The second result names the shapes taken.
local CHAIN = {"A", "B", "D", "E"}
-- The share of sequences on a near-bound family, and of the others that
-- follow each plan; the near-bound families: (levels, nested per level, the
-- most elements of L0 a reading takes), L0 a few less or 3 (see the Python
-- check).
local NEAR_BOUND_SHARE, PLAN_SHARE = 0.01, 0.12
local NEAR_BOUND = {{3, 10, 72}, {4, 5, 108}, {5, 3, 251}, {4, 4, 273}}
local KINDS = {"number", "binary", "string"}
local function randomGrammar(rnd)
    local nextId = 1
    local function ident() nextId = nextId + 1 return nextId end
    local letters, used = "abcdfghijklmopqrstuvwz", 0
    local function letter() used = used + 1 return letters:sub(used, used) end
    local shape, numbers = {}, {}
    local function element(name, holder, kind, length)
        kind = kind or rnd.choice(KINDS)
        length = length or rnd.choice({"1", "2"})
        local id = ident()
        if kind == "number" then
            numbers[#numbers + 1] = {holder = holder, id = id}
            local fixed = ""
            if rnd.next() < 0.3 then fixed = '<fixedvalue name="one" value="1"/><fixedvalue name="two" value="2"/>' end
            local must = (fixed ~= "" and rnd.next() < 0.5) and ' mustmatch="yes"' or ""
            return ('<number name="%s" id="%d" type="integer" length="%s"%s>%s</number>'):format(
                name, id, length, must, fixed)
        elseif kind == "binary" then
            return ('<binary name="%s" id="%d" length="%s"/>'):format(name, id, length)
        end
        return ('<string name="%s" id="%d" type="fixed-length" length="%s"/>'):format(name, id, length)
    end
    if rnd.next() < NEAR_BOUND_SHARE then
        -- A family of nested structures near the reader's bound on copies of
        -- inherited elements (see the Python check): X, Y, W {w1..w4}, L0
        -- {e..}, L1 {N0.. extends L0, o}, ..; the start is X.
        local config = rnd.choice(NEAR_BOUND)
        local levels, width, count = config[1], config[2], 3
        if rnd.next() >= 0.4 then count = config[3] - rnd.int(0, 4) end
        local family, ids, texts = {}, {}, {}
        for level = 0, levels do family[#family + 1] = "L" .. level end
        for _, name in ipairs({"X", "Y", "W", table.unpack(family)}) do ids[name] = ident() end
        texts[#texts + 1] = ('<structure name="X" id="%d">%s</structure>'):format(ids.X, element("x1", "X", "number"))
        texts[#texts + 1] = ('<structure name="Y" id="%d">%s</structure>'):format(ids.Y, element("y1", "Y"))
        local inner = {}
        for index = 1, 4 do inner[#inner + 1] = element("w" .. index, "W", "number") end
        texts[#texts + 1] = ('<structure name="W" id="%d">%s</structure>'):format(ids.W, table.concat(inner))
        inner = {}
        for index = 0, count - 1 do inner[#inner + 1] = element("e" .. index, "L0", "number") end
        texts[#texts + 1] = ('<structure name="L0" id="%d">%s</structure>'):format(ids.L0, table.concat(inner))
        for level = 1, levels do
            inner = {}
            for index = 0, width - 1 do
                inner[#inner + 1] = ('<structure name="N%d" id="%d" extends="id:%d"/>'):format(
                    index, ident(), ids["L" .. (level - 1)])
            end
            inner[#inner + 1] = element("o", "L" .. level, "number")
            texts[#texts + 1] = ('<structure name="L%d" id="%d">%s</structure>'):format(
                level, ids["L" .. level], table.concat(inner))
        end
        if rnd.next() < 0.5 then
            for index = 1, math.floor(#texts / 2) do
                texts[index], texts[#texts + 1 - index] = texts[#texts + 1 - index], texts[index]
            end
        end
        shape["near-bound"] = true
        return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17"><grammar name="Family" start="id:%d">' ..
                '%s</grammar></rero>'):format(ids.X, table.concat(texts)), shape, {}, family
    end
    local length = rnd.int(2, 4)
    local chain = {}
    for index = 1, length do chain[index] = CHAIN[index] end
    shape["chain" .. length] = true
    local ids, bodies, structures = {}, {}, {}
    for _, name in ipairs(chain) do structures[#structures + 1] = name end
    structures[#structures + 1] = "X"
    structures[#structures + 1] = "Y"
    for _, name in ipairs(structures) do
        ids[name] = ident()
        bodies[name] = {}
    end
    local function nested(holder, override)
        local prefix = override and "override-" or ""
        local base = ""
        if rnd.next() < 0.45 then
            base = (' extends="id:%d"'):format(ids[rnd.choice({"X", "Y"})])
            shape[prefix .. "N-own-base"] = true
        else
            shape[prefix .. "N"] = true
        end
        local id = ident()
        ids[holder .. "/N"] = id
        local inner = {}
        if override then
            if rnd.next() < 0.5 then inner[#inner + 1] = element("n1", holder .. "/N", "number", "4") end
            for index = 1, rnd.int(0, 1) do inner[#inner + 1] = element("n" .. (7 + index), holder .. "/N") end
        else
            for index = 1, rnd.int(1, 2) do inner[#inner + 1] = element("n" .. index, holder .. "/N") end
        end
        if rnd.next() < 0.2 then
            shape[prefix .. "N-holds-M"] = true
            local mId = ident()
            ids[holder .. "/N/M"] = mId
            table.insert(inner, rnd.int(1, #inner + 1),
                         ('<structure name="M" id="%d">%s</structure>'):format(mId, element("m1", holder .. "/N/M")))
        end
        return ('<structure name="N" id="%d"%s>%s</structure>'):format(id, base, table.concat(inner))
    end
    bodies.X[1] = element("x1", "X", "number")
    bodies.Y[1] = element("y1", "Y")
    local inherited = {}
    for _ = 1, rnd.int(1, 3) do
        local name = letter()
        bodies[chain[1]][#bodies[chain[1]] + 1] = element(name, chain[1], rnd.choice(KINDS))
        inherited[#inherited + 1] = name
    end
    local holderIndex
    if rnd.next() < 0.8 then
        holderIndex = rnd.int(1, length - 1)
        local body = bodies[chain[holderIndex]]
        table.insert(body, rnd.int(1, #body + 1), nested(chain[holderIndex], false))
    end
    for index = 2, length do
        local name = chain[index]
        local body = bodies[name]
        if #inherited > 0 and rnd.next() < 0.5 then
            body[#body + 1] = element(rnd.choice(inherited), name, "number", "4")
            shape["element-override"] = true
        end
        if holderIndex and holderIndex < index and rnd.next() < 0.5 then
            table.insert(body, rnd.int(1, #body + 1), nested(name, true))
        end
        for _ = 1, rnd.int(0, 2) do
            local own = letter()
            body[#body + 1] = element(own, name)
            inherited[#inherited + 1] = own
        end
    end
    local links = {}
    for name in pairs(ids) do
        if name ~= "X" and name ~= "Y" then links[#links + 1] = name end
    end
    table.sort(links)
    local function where(target)
        if target == "X" or target == "Y" then return "helper" end
        if target:find("/", 1, true) then return "nested" end
        return target == chain[1] and "base" or "derived"
    end
    local attributes = {}
    for _, name in ipairs(structures) do attributes[name] = "" end
    if rnd.next() < 0.4 and #numbers > 0 then
        local count = rnd.choice(numbers)
        local choices = {"X", "Y"}
        for _, name in ipairs(chain) do choices[#choices + 1] = name end
        local who = rnd.choice(choices)
        if who ~= count.holder then
            attributes[who] = attributes[who] .. (' repeat="id:%d"'):format(count.id)
            shape["repeat-in-" .. where(count.holder)] = true
        end
    end
    if rnd.next() < 0.35 then
        local target = rnd.choice(links)
        bodies.X[#bodies.X + 1] = ('<structref name="r" id="%d" structure="id:%d"/>'):format(ident(), ids[target])
        shape["ref-to-" .. where(target)] = true
    end
    if rnd.next() < 0.35 then
        local target = rnd.choice(links)
        local size = ""
        if #numbers > 0 and rnd.next() < 0.5 then size = (' referenced-size="id:%d"'):format(rnd.choice(numbers).id) end
        bodies.Y[#bodies.Y + 1] = ('<offset name="o" id="%d" length="1" references="id:%d"%s/>'):format(
            ident(), ids[target], size)
        shape["offset-to-" .. where(target)] = true
    end
    local texts = {}
    for index, name in ipairs(structures) do
        local extends = ""
        if index > 1 and index <= length then extends = (' extends="id:%d"'):format(ids[chain[index - 1]]) end
        texts[name] = ('<structure name="%s" id="%d"%s%s>%s</structure>'):format(
            name, ids[name], extends, attributes[name], table.concat(bodies[name]))
    end
    local order = {}
    for index, name in ipairs(structures) do order[index] = name end
    local how = rnd.next()
    if how < 0.35 then
        for index = 1, math.floor(#order / 2) do order[index], order[#order + 1 - index] = order[#order + 1 - index], order[index] end
    elseif how < 0.6 then
        for index = #order, 2, -1 do
            local other = rnd.int(1, index)
            order[index], order[other] = order[other], order[index]
        end
    end
    local position = {}
    for index, name in ipairs(order) do position[name] = index end
    shape[position[chain[1]] < position[chain[length]] and "base-first" or "base-last"] = true
    local body = {}
    for _, name in ipairs(order) do body[#body + 1] = texts[name] end
    local start = rnd.choice(structures)
    return ('<?xml version="1.0" encoding="UTF-8"?><rero version="1.17"><grammar name="Random" start="id:%d">%s' ..
            '</grammar></rero>'):format(ids[start], table.concat(body)), shape, chain, {}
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

local function runSequence(seed, calls, shapes, tally)
    local rnd = Random(seed)
    local keep = {}
    local text, shape, chain, family = randomGrammar(rnd)
    walkDepth = #family > 0 and 1 or 7
    for name in pairs(shape) do shapes[name] = true end
    writeFile(path("random.grammar"), text)
    local data = {}
    for index = 1, 3 do
        local bytes = {}
        for _ = 1, rnd.int(0, 20) do bytes[#bytes + 1] = string.char(rnd.int(0, 3)) end
        data[index] = table.concat(bytes)
    end
    local grammar = read(path("random.grammar"))
    local problem = checkSaved(grammar, data)
    if problem then return "the grammar as generated: " .. problem end

    -- What the sequence made (kept in keep as well), drawn as targets and arguments too.
    local created = {Element = {}, Structure = {}}
    local function argument(kind)
        local structures = allStructures(grammar)
        if (kind == "Element *" or kind == "Structure *") and rnd.next() < 0.2 then
            local made = created[kind == "Element *" and "Element" or "Structure"]
            if #made > 0 then
                local index = rnd.int(1, #made)
                return made[index], "created " .. kind:sub(1, -3) .. " " .. index
            end
        end
        if kind == "Element *" then
            local elements = {}
            for _, entry in ipairs(structures) do
                for index = 0, entry.structure:getElementCount() - 1 do
                    elements[#elements + 1] = entry.structure:getElementByIndex(index)
                end
            end
            if rnd.next() < 0.3 or #elements == 0 then
                -- Without a name at times, as a script may make it.
                local name = rnd.choice({"a", "n1", "new", "B", "z", false})
                local element = K.Element(rnd.choice({K.ELEMENT_NUMBER, K.ELEMENT_BINARY, K.ELEMENT_STRING}),
                                          name or nil, true)
                element:setLength(rnd.choice({"1", "2"}), K.LENGTH_UNIT_BYTES)
                keep[#keep + 1] = element
                return element, "new element " .. tostring(element:getName())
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
            local value = rnd.choice(INDEXES)
            return value, tostring(value)
        elseif kind == "float" then
            local value = rnd.choice(FLOATS)
            return value, tostring(value)
        elseif kind == "Value *" then
            local value = K.Value()
            value:setUnsigned(rnd.int(0, 3))
            return value, "value"
        elseif kind == "char const *" or kind == "any" then
            local value = rnd.choice(TEXTS)
            if value == false then return nil, "nil" end
            return value, ("%q"):format(value)
        end
        -- An enumeration.
        local value = rnd.int(0, 4)
        return value, tostring(value)
    end

    -- One call: checked as every call is; counted refused or carried out.
    local function perform(target, where, method, values, shown)
        calls[#calls + 1] = where .. ":" .. method.name .. "(" .. table.concat(shown, ", ") .. ")"
        local before = snapshot(grammar)
        local beforeSaved = save(grammar, "before.grammar")
        local outcome = table.pack(pcall(target[method.name], target, table.unpack(values, 1, #method.kinds)))
        if not outcome[1] or outcome[3] ~= nil then
            local differs = difference(before, snapshot(grammar))
            if differs then return "refused but changed: " .. differs end
            if save(grammar, "before.grammar") ~= beforeSaved then return "refused but the save changed" end
            calls[#calls] = calls[#calls] .. " -> refused"
            tally.refused = tally.refused + 1
            return nil
        end
        tally.carried = tally.carried + 1
        return checkSaved(grammar, data)
    end

    -- A call of one of a role's members on target; given: argument by kind.
    local function roleCall(role, target, where, given)
        if not target or #ROLES[role] == 0 then return nil end
        local method = rnd.choice(ROLES[role])
        local values, shown = {}, {}
        for index, kind in ipairs(method.kinds) do
            if given and given[kind] then
                values[index], shown[index] = given[kind]()
            else
                values[index], shown[index] = argument(kind)
            end
        end
        return perform(target, where, method, values, shown)
    end

    local function named(names)
        local found = {}
        for _, name in ipairs(names) do
            local structure = grammar:getStructureByName(name)
            if structure then found[#found + 1] = structure end
        end
        if #found == 0 then return nil end
        return rnd.choice(found)
    end

    local function someBase()
        if rnd.next() < 0.25 then return nil, "nil" end
        local structure = rnd.choice(allStructures(grammar)).structure
        return structure, "structure " .. tostring(structure:getName())
    end

    -- A number element of a derived structure: a copy or an override where there is one.
    local function derivedNumber()
        local all, copies = {}, {}
        for _, entry in ipairs(allStructures(grammar)) do
            for index = 0, entry.structure:getElementCount() - 1 do
                local element = entry.structure:getElementByIndex(index)
                if element:getType() == K.ELEMENT_NUMBER then
                    all[#all + 1] = element
                    if element:getParent() then copies[#copies + 1] = element end
                end
            end
        end
        local pool = (#copies > 0 and rnd.next() < 0.8) and copies or all
        if #pool == 0 then return nil end
        return rnd.choice(pool)
    end

    local function baseEdit(base)
        if not base then return nil end
        local where = tostring(base:getName())
        local choice = rnd.next()
        if choice < 0.35 then return roleCall("grow", base, where) end
        if choice < 0.6 then return roleCall("delete", base, where) end
        if choice < 0.85 and base:getElementCount() > 0 then
            local index = rnd.int(0, base:getElementCount() - 1)
            return roleCall("renameElement", base:getElementByIndex(index), where .. "[" .. index .. "]")
        end
        local method = rnd.choice(METHODS[2].list)
        if method.name == CONSTRUCTOR then return nil end
        local values, shown = {}, {}
        for index, kind in ipairs(method.kinds) do values[index], shown[index] = argument(kind) end
        return perform(base, where, method, values, shown)
    end

    -- The plans (see the Python check): calls that follow each other as the
    -- faults of a kind need them.
    local planned, planName = {}, nil
    if shape["near-bound"] then
        planName = "past-the-bound"
        for _ = 1, rnd.int(2, 5) do
            planned[#planned + 1] = function()
                if rnd.next() < 0.6 then
                    local element = K.Element(K.ELEMENT_NUMBER, "z", true)
                    element:setLength("1", K.LENGTH_UNIT_BYTES)
                    keep[#keep + 1] = element
                    return roleCall("grow", grammar:getStructureByName("L0"), "L0",
                                    {["Element *"] = function() return element, "new element z" end})
                end
                local target = named({"X", "Y", "W", "L0", "L1"})
                local base = named({family[#family - 1], family[#family], "W"})
                return roleCall("baseChange", target, target and tostring(target:getName()) or "",
                                {["Structure *"] = function() return base, "structure " .. tostring(base and base:getName()) end})
            end
        end
    else
        local choice = rnd.next()
        if choice < PLAN_SHARE then
            planName = "count-then-base"
            local linked, holder
            planned[1] = function()
                linked = derivedNumber()
                local names = {"X", "Y"}
                for _, name in ipairs(chain) do names[#names + 1] = name end
                holder = named(names)
                if not linked or not holder then return nil end
                return roleCall("countLink", holder, tostring(holder:getName()),
                                {["Element *"] = function() return linked, "element " .. tostring(linked:getName()) end})
            end
            planned[2] = function()
                if not linked then return nil end
                local choices = {holder, named(chain)}
                local ok, enclosing = pcall(linked.getEnclosingStructure, linked)
                if ok and enclosing then choices[#choices + 1] = enclosing end
                local base = linked:getParent()
                if base then
                    local found, baseHolder = pcall(base.getEnclosingStructure, base)
                    if found and baseHolder then choices[#choices + 1] = baseHolder end
                end
                local target = rnd.choice(choices)
                return roleCall("baseChange", target, tostring(target:getName()), {["Structure *"] = someBase})
            end
        elseif choice < 2 * PLAN_SHARE then
            planName = "new-structure-with-base"
            local made, baseName
            planned[#planned + 1] = function()
                made = K.Structure(grammar)
                keep[#keep + 1] = made
                created.Structure[#created.Structure + 1] = made
                calls[#calls + 1] = "new:Structure(grammar)"
                return nil
            end
            planned[#planned + 1] = function()
                local name = rnd.choice({"New", "New", "Fresh", "Q", "N", "B"})
                return roleCall("rename", made, "new structure", {["char const *"] = function() return name, name end})
            end
            planned[#planned + 1] = function()
                local base = named(chain)
                if not base then return nil end
                baseName = base:getName()
                return roleCall("baseChange", made, "new structure",
                                {["Structure *"] = function() return base, "structure " .. baseName end})
            end
            local function editBase()
                return baseEdit(baseName and grammar:getStructureByName(baseName))
            end
            for _ = 1, rnd.int(0, 2) do planned[#planned + 1] = editBase end
            planned[#planned + 1] = function()
                return roleCall("join", grammar, "grammar",
                                {["Structure *"] = function() return made, "new structure" end})
            end
            for _ = 1, rnd.int(1, 2) do planned[#planned + 1] = editBase end
        end
    end
    if planName then shape["plan:" .. planName] = true end
    for name in pairs(shape) do shapes[name] = true end

    local count = rnd.int(1, steps)
    if #planned > 0 then count = math.min(steps, math.max(count, #planned)) end
    local firstPlanned = rnd.int(1, count - math.min(count, #planned) + 1)
    for step = 1, count do
        local pick = rnd.choice(METHODS)
        local target, where
        local method = rnd.choice(pick.list)
        if #planned > 0 and step >= firstPlanned then
            problem = table.remove(planned, 1)()
            if problem then return problem end
            method = {name = "<planned>"}
        elseif method.name == CONSTRUCTOR then
            -- The constructors are calls too: a new element of any kind, a new structure.
            local kind = rnd.choice(ELEMENT_KINDS)
            local name = rnd.choice({"a", "n1", "new", "B", "N", "z", ""})
            local made = table.pack(pcall(function()
                if pick.class == "Element" then return K.Element(K[kind], name, rnd.next() < 0.8) end
                return K.Structure(grammar)
            end))
            calls[#calls + 1] = pick.class == "Element" and ("new:Element(%s, %q)"):format(kind, name) or
                                "new:Structure(grammar)"
            if made[1] and made[2] then
                keep[#keep + 1] = made[2]
                created[pick.class][#created[pick.class] + 1] = made[2]
            else
                calls[#calls] = calls[#calls] .. " -> refused"
            end
        elseif pick.class == "Grammar" then
            target, where = grammar, "grammar"
        elseif #created[pick.class] > 0 and rnd.next() < 0.3 then
            local index = rnd.int(1, #created[pick.class])
            target, where = created[pick.class][index], "created " .. pick.class .. " " .. index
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
            local values, shown = {}, {}
            for index, kind in ipairs(method.kinds) do
                values[index], shown[index] = argument(kind)
            end
            problem = perform(target, where, method, values, shown)
            if problem then return problem end
        end
    end
    return nil
end

-- The wide check (KORVANITH_PROPERTY_MODE=wide): the Lua side of the Python
-- check's (see there): the grammar tests/data/grammars/edit-wide.grammar,
-- calls on every object the accessors hand out and on what the sequence
-- made, arguments of the types the binding checks for and odd ones, the
-- same oracle and counts, and child processes for the sequences (the
-- program KORVANITH_HOST runs KORVANITH_SCRIPT). The tables, walks and draws
-- are the Python check's, so that a seed makes the same calls in both.
local function joined(first, second)
    local all = {table.unpack(first)}
    for _, value in ipairs(second) do all[#all + 1] = value end
    return all
end
local WIDE_TEXTS = joined(TEXTS, {"\1", "\t", "1/0", "((", "nosuch", "remaining", "actual", "A", "n", "Root node"})
local WIDE_INTS = joined(INDEXES, {7, 99, 2147483647, -2147483648, 4294967296})
local NEW_NAMES = {"New", "N", "B", "Q"}
local WIDE_CLASSES = {"Grammar", "Structure", "Element", "Value"}
local WIDE_KINDS = {"crash", "refused-but-changed", "carried-but-save-refused", "reads-back-otherwise", "bare-code",
                    "mapfile-inconsistency", "check-raised", "lockstep-differs"}
-- How far the walk of the accessors goes, and how many objects it takes.
local POOL_DEPTH, POOL_LIMIT = 6, 400
local WIDE_GRAMMAR = (os.getenv("KORVANITH_TEST_DATA") or "") .. "/grammars/edit-wide.grammar"

local function className(value)
    if type(value) ~= "userdata" then return nil end
    local kind = getmetatable(value)[".type"]
    for _, name in ipairs(joined(WIDE_CLASSES, {"Mask"})) do
        if kind == name then return kind end
    end
    return nil
end

local function handle(value) return tostring(value):match("userdata: (%x+)") end

-- An argument as both checks write it.
local function show(value)
    if value == nil then return "None" end
    if type(value) == "boolean" then return value and "true" or "false" end
    if type(value) == "number" then return ("%.17g"):format(value) end
    if type(value) == "string" then
        return '"' .. value:gsub('[%c"\\\128-\255]', function(c) return ("\\x%02x"):format(c:byte()) end) .. '"'
    end
    return "?"
end

-- A call: true and its result, or false and why it was refused (an error,
-- or the nil and text a failing method answers).
local function attempt(method, ...)
    local outcome = table.pack(pcall(method, ...))
    if not outcome[1] then return false, tostring(outcome[2]) end
    if outcome[3] ~= nil then return false, tostring(outcome[3]) end
    return true, outcome[2]
end

-- What a getter answers, or nil where it fails.
local function answer(value, name, ...)
    local ok, got = attempt(value[name], value, ...)
    if ok then return got end
    return nil
end

-- (class, method, parameter types) of every edit, constructors last in
-- their class: the editing members of the random check and Value's.
local function wideMethods()
    local found = {}
    for index, class in ipairs(WIDE_CLASSES) do
        for _, method in ipairs(index <= #METHODS and METHODS[index].list or editingMethods(K.Value())) do
            if method.name ~= CONSTRUCTOR then
                found[#found + 1] = {class = class, name = method.name, kinds = method.kinds}
            end
        end
        if class ~= "Grammar" then found[#found + 1] = {class = class, name = CONSTRUCTOR, kinds = {}} end
    end
    return found
end

-- The getters that hand out objects, by class: zero-argument ones that gave
-- one on some object of the wide grammar, and the by-index ones with their count.
local function accessors(grammar)
    local found, seen, queue, head = {Mask = {}}, {}, {{grammar}}, 1
    for _, class in ipairs(WIDE_CLASSES) do found[class] = {} end
    local function add(list, name)
        for _, known in ipairs(list) do
            if known == name then return end
        end
        list[#list + 1] = name
    end
    while head <= #queue do
        local value = queue[head][1]
        head = head + 1
        if value ~= nil and not seen[handle(value)] then
            seen[handle(value)] = true
            local class = className(value)
            for _, name in ipairs(zeroArgumentGetters(value)) do
                local got = answer(value, name)
                if className(got) then
                    add(found[class], name)
                    queue[#queue + 1] = {got}
                end
            end
            local functions = functionsOf(value)
            for name in pairs(functions) do
                local counter = name:gsub("ByIndex", "Count")
                if name:match("^get.*ByIndex$") and functions[counter] then
                    add(found[class], name)
                    for at = 0, value[counter](value) - 1 do queue[#queue + 1] = {answer(value, name, at)} end
                end
            end
        end
    end
    for _, list in pairs(found) do table.sort(list) end
    return found
end

-- A refusal that is only an engine function and its return code's text.
local function isBare(message) return message:match("^%u[%w_]*: %u[%a/ ]*$") ~= nil end

local WIDE_EDITS, ACCESSORS

-- The object a route of the pool leads to in that grammar; nil for nothing,
-- for what the sequence made, or where the route ends early.
local function route(grammar, label)
    if label:sub(1, 2) ~= "g." and label ~= "g" then return nil end
    local value = grammar
    for part in label:sub(3):gmatch("[^.]+") do
        local name, index = part:match("^(%w+)%[(%d+)%]$")
        if name then
            value = answer(value, "get" .. name .. "ByIndex", tonumber(index))
        else
            value = answer(value, "get" .. part)
        end
        if value == nil then return nil end
    end
    return value
end

-- A constructor's call: the twin has nothing to do, and nothing to compare.
local function UNTOUCHED() return true end
local function untouched() return UNTOUCHED end

-- The data the lockstep's saves are mapped over at a sequence's end.
local LOCKSTEP_DATA = {}
do
    local counting, ones, mixed = {}, {}, {}
    for index = 0, 15 do counting[#counting + 1] = string.char(index) end
    for _ = 1, 8 do ones[#ones + 1] = "\1\2\3\4" end
    for _ = 1, 4 do mixed[#mixed + 1] = "\255\0\128\7AB\0\3" end
    LOCKSTEP_DATA = {table.concat(counting), table.concat(ones), table.concat(mixed)}
end

-- One sequence of seed: its lines go to out (see the Python check).
local function wideSequence(seed, folder, out, trace, steps)
    local rnd = Random(seed)
    local made, calls, saves = {}, {}, {}  -- saves: {bytes, step, method} that differ from the one before
    local refused, carried, since = 0, 0, 0
    local grammar, shown  -- the grammar, and as the getters show it after the last call
    local twin  -- the last save read back, given the same calls since (the lockstep)
    local function at(name) return folder .. "/" .. name end
    local function note(text)
        out:write((text:gsub("\n", "\\n")), "\n")
        out:flush()
    end
    local function saveAs(target, name)
        local ok, failure = attempt(target.writeToFile, target, at(name))
        if not ok then return nil, (failure:gsub("^[^:\n]*:%d+: ", "", 1)) end
        return readFile(at(name))
    end
    local function readGrammar(name)
        local target = K.Grammar(nil)
        local ok, failure = attempt(target.readFromFile, target, name)
        if not ok then return nil, failure end
        return target
    end

    -- Every object the walk of the accessors reaches, with its route.
    local function pool()
        local entries, seen, queue, head = {}, {}, {{"g", grammar, 0}}, 1
        for _, entry in ipairs(made) do queue[#queue + 1] = {entry[1], entry[2], 0} end
        while head <= #queue and #entries < POOL_LIMIT do
            local label, value, depth = queue[head][1], queue[head][2], queue[head][3]
            head = head + 1
            if value ~= nil and not seen[handle(value)] then
                seen[handle(value)] = true
                entries[#entries + 1] = {label, value}
                if depth < POOL_DEPTH then
                    for _, name in ipairs(ACCESSORS[className(value)]) do
                        local short = name:sub(4):gsub("ByIndex", "")
                        if name:sub(-7) == "ByIndex" then
                            for index = 0, (answer(value, (name:gsub("ByIndex", "Count"))) or 0) - 1 do
                                queue[#queue + 1] = {("%s.%s[%d]"):format(label, short, index),
                                                     answer(value, name, index), depth + 1}
                            end
                        else
                            queue[#queue + 1] = {label .. "." .. short, answer(value, name), depth + 1}
                        end
                    end
                end
            end
        end
        return entries
    end

    -- A new object of the class, kept as made: the object and its text shown.
    local function make(class)
        local label = "new" .. (#made + 1)
        local value
        if class == "Structure" then
            value = K.Structure(grammar)
            if not value then return nil, "None" end
            local how = rnd.int(0, 2)
            if how > 0 and not attempt(value.setName, value, rnd.choice(NEW_NAMES)) then return nil, "None" end
            if how > 1 and not attempt(value.appendElement, value, K.Element(K.ELEMENT_BINARY, "x", true)) then
                return nil, "None"
            end
        elseif class == "Element" then
            local kind, name = rnd.choice(ELEMENT_KINDS), rnd.choice(WIDE_TEXTS)
            value = K.Element(K[kind], name or nil, rnd.next() < 0.8)
            if not value then return nil, "None" end
        else
            value = K.Value()
            local how, ok = rnd.int(0, 4), true
            if how == 1 then
                ok = attempt(value.setUnsigned, value, rnd.int(0, 3))
            elseif how == 2 then
                ok = attempt(value.setSigned, value, -1)
            elseif how == 3 then
                ok = attempt(value.setFloat, value, 0.5)
            elseif how == 4 then
                ok = attempt(value.setString, value, rnd.choice({"x", "one"}))
            end
            if not ok then return nil, "None" end
            if rnd.next() < 0.5 and not attempt(value.setName, value, rnd.choice({"one", "two", "x"})) then
                return nil, "None"
            end
        end
        made[#made + 1] = {label, value}
        return value, label
    end

    local function objectArgument(class, target, entries)
        local choice = rnd.next()
        if choice < 0.1 then return nil, "None" end
        if choice < 0.2 and className(target) == class then return target, "itself" end
        if choice < 0.3 and class == "Structure" then return grammar:getRootNode(), "g.RootNode" end
        if choice < 0.45 then return make(class) end
        local found = {}
        for _, entry in ipairs(entries) do
            if className(entry[2]) == class then found[#found + 1] = entry end
        end
        if #found == 0 then return nil, "None" end
        local entry = rnd.choice(found)
        return entry[2], entry[1]
    end

    local function argument(kind, target, entries)
        if kind == "Structure *" or kind == "Element *" or kind == "Value *" then
            return objectArgument(kind:sub(1, -3), target, entries)
        end
        local value
        if kind == "char const *" or kind == "any" then
            value = rnd.choice(WIDE_TEXTS) or nil
        elseif kind == "bool" then
            value = rnd.next() < 0.5
        elseif kind == "float" or kind == "double" then
            value = rnd.choice(FLOATS)
        elseif kind:sub(-1) ~= "*" then  -- int and the enumerations
            value = rnd.choice(WIDE_INTS)
        end
        return value, show(value)
    end

    -- The step's call: a function that makes it, the text shown and the method; or nil.
    local function draw()
        local method = rnd.choice(WIDE_EDITS)
        if method.name == CONSTRUCTOR then
            local construct, arguments, shownCall = K.Value, {n = 0}, "Value()"
            if method.class == "Element" then
                local kind, text = rnd.choice(ELEMENT_KINDS), rnd.choice(WIDE_TEXTS) or nil
                local defaults = rnd.next() < 0.8
                construct, arguments = K.Element, {K[kind], text, defaults, n = 3}
                shownCall = ("Element(%s, %s, %s)"):format(kind, show(text), show(defaults))
            elseif method.class == "Structure" then
                construct, arguments, shownCall = K.Structure, {grammar, n = 1}, "Structure(g)"
            end
            return function()
                local ok, value = attempt(construct, table.unpack(arguments, 1, arguments.n))
                if ok then made[#made + 1] = {"new" .. (#made + 1), value} end
                return ok, value
            end, shownCall, method.class .. ".constructor", untouched
        end
        local entries = pool()
        local targets = {}
        for _, entry in ipairs(entries) do
            if className(entry[2]) == method.class then targets[#targets + 1] = entry end
        end
        if #targets == 0 then return nil end
        local target = rnd.choice(targets)
        local values, texts = {}, {}
        for index, kind in ipairs(method.kinds) do values[index], texts[index] = argument(kind, target[2], entries) end
        -- The same call on the twin, or nil where it takes what the sequence made.
        local function twinCall(twin)
            local twinTarget = route(twin, target[1])
            if twinTarget == nil then return nil end
            local twinValues = {}
            for index, kind in ipairs(method.kinds) do
                twinValues[index] = values[index]
                if (kind == "Structure *" or kind == "Element *" or kind == "Value *") and texts[index] ~= "None" then
                    twinValues[index] = texts[index] == "itself" and twinTarget or route(twin, texts[index])
                    if twinValues[index] == nil then return nil end
                end
            end
            return function()
                return attempt(twinTarget[method.name], twinTarget, table.unpack(twinValues, 1, #method.kinds))
            end
        end
        return function() return attempt(target[2][method.name], target[2], table.unpack(values, 1, #method.kinds)) end,
               ("%s:%s(%s)"):format(target[1], method.name, table.concat(texts, ", ")), method.class .. "." .. method.name,
               twinCall
    end

    -- Counts a failure; the sequence goes on from its last good save, read
    -- anew, without what it made.
    local function fail(step, method, kind, what)
        local shownCalls = {}
        for index = since + 1, step do shownCalls[#shownCalls + 1] = calls[index] end
        note(("fail %d %d %s %s | %s | %s"):format(seed, step, method, kind, what, table.concat(shownCalls, " ; ")))
        if kind ~= "mapfile-inconsistency" then
            writeFile(at("good.grammar"), saves[#saves][1])
            grammar = readGrammar(at("good.grammar"))
            shown = snapshot(grammar)
            made = {}
            since = step
        end
        twin = nil
    end

    local function takeTwin()
        writeFile(at("twin.grammar"), saves[#saves][1])
        twin = assert(readGrammar(at("twin.grammar")))
    end

    -- The lockstep: the twin answers the call as memory did and shows alike.
    local function checkTwin(step, method, wasCarried, twinCall)
        local twinCarried, refusal = twinCall()
        if twinCarried ~= wasCarried then
            fail(step, method, "lockstep-differs", ("memory %s the call, the save read back %s"):format(
                wasCarried and "carried out" or "refused",
                twinCarried and "carried it out" or "refused it: " .. tostring(refusal)))
            return
        end
        if wasCarried then
            local differs = difference(shown, snapshot(twin))
            if differs then
                fail(step, method, "lockstep-differs",
                     "memory and the save read back, given the same calls, differ: " .. differs)
            end
        end
    end

    -- What the mapping program maps from a few data files with that save.
    local function mapped(saved)
        local answers = {}
        if not mapfile then return "" end
        writeFile(at("lockstep.grammar"), saved)
        for index, data in ipairs(LOCKSTEP_DATA) do
            writeFile(at("lockstep.bin"), data)
            os.execute(("ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 '%s' '%s' '%s' > '%s' 2> /dev/null"):format(
                mapfile, at("lockstep.grammar"), at("lockstep.bin"), at("lockstep.out")))
            answers[index] = readFile(at("lockstep.out")) or ""
        end
        return table.concat(answers, "\0")
    end

    -- At the end: memory's save and the twin's map the data alike.
    local function checkTwinMaps(steps)
        if not twin then return end
        local twinSaved, failure = saveAs(twin, "twin-saved.grammar")
        if not twinSaved then
            fail(steps, "-", "lockstep-differs", "the twin's save raised " .. failure)
        elseif twinSaved ~= saves[#saves][1] and mapped(twinSaved) ~= mapped(saves[#saves][1]) then
            fail(steps, "-", "lockstep-differs", "memory's save and the twin's map otherwise")
        end
    end

    local function checkCarried(step, method)
        local now = snapshot(grammar)
        local saved, failure = saveAs(grammar, "first.grammar")
        if not saved then return "carried-but-save-refused", "the save raised " .. failure end
        if not difference(now, shown) and saved == saves[#saves][1] then return nil end
        local again, problem = readGrammar(at("first.grammar"))
        if not again then return "reads-back-otherwise", "the save cannot be read back: " .. problem end
        local differs = difference(now, snapshot(again))
        if differs then return "reads-back-otherwise", "memory and read-back differ: " .. differs end
        local resaved, refusal = saveAs(again, "second.grammar")
        if not resaved then return "reads-back-otherwise", "the read-back grammar's save raised " .. refusal end
        if resaved ~= saved then return "reads-back-otherwise", "a second save differs" end
        shown = now
        if saved ~= saves[#saves][1] then saves[#saves + 1] = {saved, step, method} end
        return nil
    end

    local function mapfileMessages(saved)
        if not mapfile then return {} end
        writeFile(at("mapped.grammar"), saved)
        local bytes = {}
        for index = 0, 15 do bytes[#bytes + 1] = string.char(index) end
        writeFile(at("data.bin"), table.concat(bytes))
        os.execute(("ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 '%s' -q '%s' '%s' 2> '%s'"):format(
            mapfile, at("mapped.grammar"), at("data.bin"), at("mapfile.log")))
        local messages = {}
        for line in (readFile(at("mapfile.log")) or ""):gmatch("[^\n]+") do
            if line:find(" SRD ", 1, true) or line:find("nconsisten", 1, true) then messages[#messages + 1] = line end
        end
        return messages
    end

    -- The first of the sequence's saves whose reading the mapping program
    -- finds inconsistent, as a failure of the call that made it.
    local function checkMapfile()
        if #saves < 2 or #mapfileMessages(saves[#saves][1]) == 0 then return end
        local low, high = 2, #saves
        while low < high do
            local middle = math.floor((low + high) / 2)
            if #mapfileMessages(saves[middle][1]) > 0 then high = middle else low = middle + 1 end
        end
        local messages = mapfileMessages(saves[high][1])
        fail(saves[high][2], saves[high][3], "mapfile-inconsistency", table.concat(messages, "; ", 1, math.min(2, #messages)))
    end

    local function run()
        grammar = assert(readGrammar(WIDE_GRAMMAR))
        shown = snapshot(grammar)
        saves[1] = {saveAs(grammar, "first.grammar"), 0, ""}
        for step = 1, steps do
            if not twin then takeTwin() end
            local call, shownCall, method, twinMaker = draw()
            if not call then
                calls[#calls + 1] = "-"
            else
                -- The twin's call is found before either call changes anything.
                local twinCall = twinMaker(twin)
                if not twinCall then twin = nil end
                calls[#calls + 1] = shownCall
                note(("call %d %d %s"):format(seed, step, method))
                local ok, message = call()
                if not ok then
                    message = message:gsub("^[^:\n]*:%d+: ", "", 1)
                    local outcome = "refused"
                    local differs = difference(shown, snapshot(grammar))
                    if differs then
                        fail(step, method, "refused-but-changed", message .. "; " .. differs)
                    elseif saveAs(grammar, "before.grammar") ~= saves[#saves][1] then
                        fail(step, method, "refused-but-changed", message .. "; the save changed")
                    else
                        if isBare(message) then
                            outcome = "refused bare-code"
                            note(("bare %d %d %s | %s | %s"):format(seed, step, method, message, shownCall))
                        end
                        refused = refused + 1
                        if trace then note(("trace %d %d %s -> %s"):format(seed, step, shownCall, outcome)) end
                        if twinCall and twinCall ~= UNTOUCHED then checkTwin(step, method, false, twinCall) end
                    end
                else
                    carried = carried + 1
                    local kind, what = checkCarried(step, method)
                    if trace then note(("trace %d %d %s -> %s"):format(seed, step, shownCall, kind or "carried")) end
                    if kind then
                        fail(step, method, kind, what)
                    elseif twinCall and twinCall ~= UNTOUCHED then
                        checkTwin(step, method, true, twinCall)
                    end
                end
            end
        end
        checkTwinMaps(steps)
        checkMapfile()
    end

    local ok, problem = pcall(run)
    if not ok then
        note(("fail %d %d - check-raised | %s |"):format(seed, #calls, tostring(problem)))
    end
    note(("done %d %d %d"):format(seed, refused, carried))
end

-- Runs seeds FIRST.. into the file KORVANITH_PROPERTY_OUT.
local function wideChild()
    local first = tonumber(os.getenv("KORVANITH_PROPERTY_FIRST") or "1")
    local seeds = tonumber(os.getenv("KORVANITH_PROPERTY_SEEDS") or "1")
    local trace = os.getenv("KORVANITH_PROPERTY_TRACE") ~= nil
    local where = folder .. "/wide-" .. first
    os.execute(("mkdir -p '%s'"):format(where))
    local out = assert(io.open(os.getenv("KORVANITH_PROPERTY_OUT"), "a"))
    for seed = first, first + seeds - 1 do
        wideSequence(seed, where, out, trace, tonumber(os.getenv("KORVANITH_PROPERTY_STEPS") or "60"))
    end
    out:write("end\n")
    out:close()
end

local function wideReport(lines, seeds, stillOpen, keepGoing, tracePath)
    local byKind, byMethod, examples = {}, {}, {}
    local failed, known, sequences, refused, carried = 0, 0, 0, 0, 0
    for _, line in ipairs(lines) do
        local words = {}
        for word in line:gmatch("[^ ]+") do words[#words + 1] = word end
        if words[1] == "done" then
            sequences = sequences + 1
            refused = refused + tonumber(words[3])
            carried = carried + tonumber(words[4])
        elseif words[1] == "fail" or words[1] == "bare" then
            local method = words[4]
            local kind = words[1] == "fail" and words[5] or "bare-code"
            local key = method .. ":" .. kind
            byKind[kind] = (byKind[kind] or 0) + 1
            byMethod[key] = (byMethod[key] or 0) + 1
            local isOpen = stillOpen[method] or stillOpen[kind] or stillOpen[key]
            if isOpen then known = known + 1 else failed = failed + 1 end
            if keepGoing or (not isOpen and failed <= 5) or not examples[key] then
                examples[key] = examples[key] or {}
                examples[key][#examples[key] + 1] = ("seed %s step %s: %s"):format(words[2], words[3], line)
            end
        end
    end
    if tracePath ~= "" then
        local file = assert(io.open(tracePath, "w"))
        for _, line in ipairs(lines) do
            if line:sub(1, 6) == "trace " then file:write(line:sub(7), "\n") end
        end
        file:close()
    end
    say("failures by kind:")
    for _, kind in ipairs(WIDE_KINDS) do
        say(("    %6d %s%s"):format(byKind[kind] or 0, kind, stillOpen[kind] and " (open)" or ""))
    end
    say("by method and kind:")
    local keys = {}
    for key in pairs(byMethod) do keys[#keys + 1] = key end
    table.sort(keys, function(a, b)
        if byMethod[a] ~= byMethod[b] then return byMethod[a] > byMethod[b] end
        return a < b
    end)
    for _, key in ipairs(keys) do
        local method, kind = key:match("^(.-):([^:]*)$")
        local isOpen = stillOpen[key] or stillOpen[method] or stillOpen[kind]
        say(("    %6d %s%s"):format(byMethod[key], key, isOpen and " (open)" or ""))
    end
    say("an example of each:")
    table.sort(keys)
    for _, key in ipairs(keys) do
        for index, example in ipairs(examples[key]) do
            if index == 1 or keepGoing then say(("    [%s] %s"):format(key, example:sub(1, 1500))) end
        end
    end
    say(("all: %d sequences, %d calls (%d refused + %d carried out)"):format(sequences, refused + carried, refused,
                                                                            carried))
    say(("failures in a kind or method still open: %d"):format(known))
    say(("%d sequences of %d, %d failures not open"):format(sequences, seeds, failed))
    return failed == 0 and sequences == seeds
end

-- Runs the seeds in child processes and counts the failures by kind and method.
local function wideMain()
    local jobs = tonumber(os.getenv("KORVANITH_PROPERTY_JOBS") or "1")
    local seeds = tonumber(os.getenv("KORVANITH_PROPERTY_SEEDS") or "40")
    local host, script = os.getenv("KORVANITH_HOST"), os.getenv("KORVANITH_SCRIPT")
    local tracePath = os.getenv("KORVANITH_PROPERTY_TRACE") or ""
    say(("wide check: %d seeds from %d, %s calls each at most, %d at a time"):format(
        seeds, first, os.getenv("KORVANITH_PROPERTY_STEPS") or "60", jobs))
    local shownAccessors, shownEdits = {}, {}
    local classes = {}
    for class in pairs(ACCESSORS) do classes[#classes + 1] = class end
    table.sort(classes)
    for _, class in ipairs(classes) do
        shownAccessors[#shownAccessors + 1] = class .. " " .. table.concat(ACCESSORS[class], " ")
    end
    for _, method in ipairs(WIDE_EDITS) do
        shownEdits[#shownEdits + 1] = ("%s.%s(%s)"):format(method.class, method.name, table.concat(method.kinds, ", "))
    end
    say("accessors: " .. table.concat(shownAccessors, "; "))
    say("edits: " .. table.concat(shownEdits, "; "))
    local size = math.max(1, math.min(50, math.ceil(seeds / (jobs * 4))))
    local chunks = {}
    for low = first, first + seeds - 1, size do chunks[#chunks + 1] = {low, math.min(low + size, first + seeds) - 1} end
    local where = folder .. "/wide"
    os.execute(("rm -rf '%s' && mkdir -p '%s'"):format(where, where))
    local lines = {}
    while #chunks > 0 do
        local batch, commands = {}, {}
        for _ = 1, math.min(jobs, #chunks) do batch[#batch + 1] = table.remove(chunks, 1) end
        for _, chunk in ipairs(batch) do
            local out = ("%s/seeds-%d.out"):format(where, chunk[1])
            commands[#commands + 1] = ("KORVANITH_PROPERTY_MODE=wide-child KORVANITH_PROPERTY_FIRST=%d " ..
                                       "KORVANITH_PROPERTY_SEEDS=%d KORVANITH_PROPERTY_OUT='%s' KORVANITH_TEST_OUT='%s' " ..
                                       "'%s' '%s' > '%s.log' 2>&1"):format(
                chunk[1], chunk[2] - chunk[1] + 1, out, where, host, script, out)
        end
        os.execute(table.concat(commands, " & ") .. " & wait")
        for _, chunk in ipairs(batch) do
            local out = ("%s/seeds-%d.out"):format(where, chunk[1])
            local found, ended, last = {}, false, nil
            for line in (readFile(out) or ""):gmatch("[^\n]+") do
                found[#found + 1] = line
                lines[#lines + 1] = line
                if line == "end" then ended = true end
                if line:match("^call ") or line:match("^done ") then last = line end
            end
            if not ended then
                -- The child ended early: the call it was making crashed it.
                local words = {}
                for word in (last or ""):gmatch("[^ ]+") do words[#words + 1] = word end
                local seed = tonumber(words[2]) or chunk[1]
                local ending = {}
                for line in (readFile(out .. ".log") or ""):gmatch("[^\n]+") do ending[#ending + 1] = line end
                lines[#lines + 1] = ("fail %d %s %s crash | %s |"):format(seed, words[3] or "0",
                    words[1] == "call" and words[4] or "-", table.concat(ending, " / ", math.max(1, #ending - 2)))
                lines[#lines + 1] = ("done %d 0 0"):format(seed)
                if seed < chunk[2] then table.insert(chunks, 1, {seed + 1, chunk[2]}) end
            end
        end
    end
    return wideReport(lines, seeds, stillOpen, keepGoing, tracePath)
end

local mode = os.getenv("KORVANITH_PROPERTY_MODE") or "random"
if mode:sub(1, 4) == "wide" then
    WIDE_EDITS = wideMethods()
    local fixture = K.Grammar(nil)
    fixture:readFromFile(WIDE_GRAMMAR)
    ACCESSORS = accessors(fixture)
end

if mode == "wide-child" then
    wideChild()
    return
elseif mode == "wide" then
    if not wideMain() then error("the wide check found failures not open") end
    return
end

-- The random check.
local names = {}
for _, methods in ipairs(METHODS) do
    local list = {}
    for _, method in ipairs(methods.list) do list[#list + 1] = method.name .. "(" .. table.concat(method.kinds, ", ") .. ")" end
    names[#names + 1] = methods.class .. " " .. table.concat(list, " ")
end
say("editing methods: " .. table.concat(names, "; "))
-- What a failing sequence's problem says, as a kind (the Python check's kinds).
local FAILURE_KINDS = {
    {"refused but changed", "refused-changed"}, {"refused but the save changed", "refused-save-changed"},
    {"the save fails", "save-raised"}, {"cannot be read back", "save-unreadable"},
    {"memory and read-back differ", "read-back-differs"}, {"a second save differs", "second-save-differs"},
    {"reading the save logs", "mapfile-message"}, {"the mapping of", "mapping-differs"},
    {"the grammar as generated", "as-generated"}, {"the check raised", "check-raised"},
}
local function failureKind(problem)
    for _, pair in ipairs(FAILURE_KINDS) do
        if problem:sub(1, #pair[1]) == pair[1] then return pair[2] end
    end
    return "other"
end

local roles = {}
for role, found in pairs(ROLES) do
    local names = {}
    for _, method in ipairs(found) do names[#names + 1] = method.name end
    roles[#roles + 1] = role .. " " .. (#names > 0 and table.concat(names, ", ") or "NONE")
end
table.sort(roles)
say("plans' roles: " .. table.concat(roles, "; "))
local failed, known = 0, 0
local byKind, byShape, drawn = {}, {}, {}
-- Per grammar shape: sequences, edits, refused, carried out.
local counts, totals = {}, {0, 0, 0, 0}
for seed = first, first + count - 1 do
    local calls, shapes, tally = {}, {}, {refused = 0, carried = 0}
    local ok, problem = pcall(runSequence, seed, calls, shapes, tally)
    if not ok then problem = "the check raised: " .. tostring(problem) end
    local these = {1, tally.refused + tally.carried, tally.refused, tally.carried}
    for index = 1, 4 do totals[index] = totals[index] + these[index] end
    for name in pairs(shapes) do
        drawn[name] = (drawn[name] or 0) + 1
        counts[name] = counts[name] or {0, 0, 0, 0}
        for index = 1, 4 do counts[name][index] = counts[name][index] + these[index] end
    end
    if problem then
        local last = (calls[#calls] or ""):match(":([%w_]+)%(") or ""
        local key = last .. ":" .. failureKind(problem)
        byKind[key] = (byKind[key] or 0) + 1
        for name in pairs(shapes) do byShape[name] = (byShape[name] or 0) + 1 end
        local isOpen = stillOpen[last] or stillOpen[key]
        if isOpen then known = known + 1 else failed = failed + 1 end
        if keepGoing or (failed <= 5 and not isOpen) then
            say(("seed %d [%s]: %s\n    calls: %s"):format(seed, key, problem, table.concat(calls, "; ")))
        end
    end
end
local function sortedKeys(map)
    local keys = {}
    for key in pairs(map) do keys[#keys + 1] = key end
    table.sort(keys)
    return keys
end
say("failing sequences by last method and kind:")
for _, key in ipairs(sortedKeys(byKind)) do say(("    %5d %s"):format(byKind[key], key)) end
say("by grammar shape and plan: failing / sequences, edits (refused + carried out):")
for _, name in ipairs(sortedKeys(drawn)) do
    local c = counts[name]
    say(("    %5d / %5d, %6d (%6d + %6d) %s"):format(byShape[name] or 0, c[1], c[2], c[3], c[4], name))
end
say(("all: %d sequences, %d edits (%d refused + %d carried out)"):format(table.unpack(totals)))
say(("sequences failing in a call whose fault is still open: %d"):format(known))
say(("%d passed, %d failed"):format(count - failed - known, failed))
if failed > 0 then error(failed .. " of " .. count .. " sequences failed") end
