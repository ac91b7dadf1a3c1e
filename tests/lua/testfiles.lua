-- Files as the Lua tests read them, shared through require (the test host
-- puts this folder first on the module path).
local files = {}

-- The file's bytes, or nil when it cannot be opened.
function files.read(name)
    local file = io.open(name, "rb")
    if not file then return nil end
    local text = file:read("*a")
    file:close()
    return text
end

return files
