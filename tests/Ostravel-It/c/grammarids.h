// Writings of grammars compared up to the numbering of their ids: every read
// gives the grammar's structures and elements new unique ids, so two writings
// of the same grammar differ in their ids alone. The grammar reader's fuzz
// target and the engine's tests use it.
#ifndef BYTELOUPE_TESTS_GRAMMARIDS_H
#define BYTELOUPE_TESTS_GRAMMARIDS_H

#include <stddef.h>

#include <map>
#include <string>

// The writing with the id of every structure and element (an "id"
// attribute or an "id:" reference in a tag) replaced by the order of its
// first use. Scripts keep the ids they were read with, so theirs stay; text
// and comments, which may look like anything, stay as they are.
inline std::string RenumberGrammarIds(const std::string &text)
{
    static const std::string SCRIPT_REFERENCE = " script=\"id:", ID = " id=\"", REFERENCE = "\"id:";
    std::map<std::string, size_t> order;
    std::string out;
    bool inTag = false, inScriptTag = false;
    size_t at = 0;
    while (at < text.size())
    {
        if (!inTag)
        {
            if (text.compare(at, 4, "<!--") == 0)
            {
                const size_t end = text.find("-->", at);
                const size_t stop = end == std::string::npos ? text.size() : end + 3;
                out.append(text, at, stop - at);
                at = stop;
                continue;
            }
            if (text[at] == '<')
            {
                inTag = true;
                inScriptTag = text.compare(at, 8, "<script ") == 0;
            }
            out.push_back(text[at++]);
            continue;
        }
        if (text[at] == '>')
        {
            inTag = false;
            out.push_back(text[at++]);
            continue;
        }
        const std::string *mark = nullptr;
        for (const std::string *candidate : {&SCRIPT_REFERENCE, &ID, &REFERENCE})
            if (text.compare(at, candidate->size(), *candidate) == 0)
            {
                mark = candidate;
                break;
            }
        if (mark == nullptr)
        {
            out.push_back(text[at++]);
            continue;
        }
        out.append(*mark);
        at += mark->size();
        size_t end = at;
        if (end < text.size() && text[end] == '-')
            end++;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            end++;
        const std::string id = text.substr(at, end - at);
        const bool renumber = mark == &REFERENCE || (mark == &ID && !inScriptTag);
        out.append(renumber ? std::to_string(order.emplace(id, order.size() + 1).first->second) : id);
        at = end;
    }
    return out;
}

#endif
