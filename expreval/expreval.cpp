/*
 * Expression object, tokeniser and parser.
 *
 * The grammar is defined by splitting a token range at its loosest operator:
 * the first "=" (right-associative assignment), else the last binary "+"/"-",
 * else the last "*"/"/", else the last "^" (all left-associative), else a
 * leading sign, else a single token, a call or a parenthesised range.
 * Splitting naively rescans a range once per operator, which is quadratic for
 * long flat expressions; here every token first learns, for its own nesting
 * level, where the next "=", "(", "&" and "," and the previous operator of
 * each class are. A range is then classified in constant time and a chain of
 * operators is collected by following those links, so a parse is linear in
 * the number of tokens while building the same tree and reporting the same
 * error with the same span as the naive splitting.
 */
#include "exprevalint.h"

#include <charconv>
#include <stdlib.h>
#include <string.h>

namespace {

// The extremes let the range tests do without a special case: INT32_MAX lies beyond every range
// end, and -1 before every range start.
const int32_t NONE_AFTER = INT32_MAX;   /* "no such token" for next-links */
const int32_t NONE_BEFORE = -1;         /* ... and for previous-links */

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid only for characters that IsHexDigit accepts; anything else would fall through to the
// upper-case formula.
int HexValue(char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Leaves the type unset when it returns false; ScanTokens then sets it in the branch that
// recognises the character.
bool SingleCharToken(char c, CALC_TOKEN_TYPE *type)
{
    switch (c) {
    case '(': *type = CALC_TOKEN_OPEN_PAREN; return true;
    case ')': *type = CALC_TOKEN_CLOSE_PAREN; return true;
    case '+': *type = CALC_TOKEN_PLUS; return true;
    case '-': *type = CALC_TOKEN_MINUS; return true;
    case '*': *type = CALC_TOKEN_TIMES; return true;
    case '/': *type = CALC_TOKEN_SLASH; return true;
    case '&': *type = CALC_TOKEN_AMPERSAND; return true;
    case ';': *type = CALC_TOKEN_SEMICOLON; return true;
    case ',': *type = CALC_TOKEN_COMMA; return true;
    case '=': *type = CALC_TOKEN_EQUALS; return true;
    case '^': *type = CALC_TOKEN_CARET; return true;
    default: return false;
    }
}

/* "0x" and hexadecimal digits as a signed 64-bit number, saturating at
 * 2^63 - 1; no digits give 0. */
double HexNumber(const char *digits, int32_t count)
{
    int64_t value = 0;
    for (int32_t i = 0; i < count; i++) {
        int digit = HexValue(digits[i]);
        // Tests before multiplying, because signed overflow is undefined. The limit is rearranged
        // from value * 16 + digit <= INT64_MAX, so sixteen digits "f" saturate instead of turning
        // negative.
        if (value > (INT64_MAX - digit) / 16) {
            return (double)INT64_MAX;
        }
        value = value * 16 + digit;
    }
    return (double)value;
}

/* Digits with an optional "." and fraction, read with "." as the decimal
 * point whatever the locale; a lone "." is 0. */
double DecimalNumber(const char *text, int32_t length)
{
    double value = 0.0;
    if (length == 1 && text[0] == '.') {
        return 0.0;
    }
    // The fixed format takes no exponent, which agrees with the tokeniser: "1e5" is the number 1
    // followed by the identifier "e5".
    std::from_chars_result result = std::from_chars(text, text + length, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        return 0.0;   /* unreachable for at most 255 digits */
    }
    return value;
}

/* One scan of the tokeniser. With `tokens` null it only counts; otherwise it
 * fills the array and checks the token length. */
CALC_ERROR ScanTokens(const char *text, int32_t length, CALC_TOKEN *tokens, int32_t *count, int32_t *errorStart,
                      int32_t *errorEnd)
{
    // Both passes share this code, so the count from the first always fits the array filled by the
    // second. The outputs are character indexes into the text, with the last one inclusive.
    bool comment = false;
    int32_t made = 0;
    int32_t i = 0;
    while (i < length) {
        char c = text[i];
        // Comes before the comment test because a line end is what closes a "#" comment. Otherwise
        // a line end is plain white space and does not end a statement.
        if (c == '\n' || c == '\r') {
            comment = false;
            i++;
            continue;
        }
        if (comment) {
            i++;
            continue;
        }
        if (c == '#') {
            comment = true;
            i++;
            continue;
        }
        CALC_TOKEN token;
        token.number = 0.0;
        token.first = i;
        if (SingleCharToken(c, &token.type)) {
            i++;
        } else if (IsDigit(c) || c == '.') {
            token.type = CALC_TOKEN_NUMBER;
            // Only a lower-case "x" starts a hexadecimal number: "0X1F" becomes the number 0 and
            // the identifier "X1F". A bare "0x" is one token with the value 0.
            if (c == '0' && i + 1 < length && text[i + 1] == 'x') {
                i += 2;
                while (i < length && IsHexDigit(text[i])) {
                    i++;
                }
                // Numbers are converted in the filling pass only, and not when the token is too
                // long, since that pass is about to reject it anyway.
                if (tokens && i - token.first <= CALC_MAX_TOKEN_LENGTH) {
                    token.number = HexNumber(text + token.first + 2, i - token.first - 2);
                }
            } else {
                while (i < length && IsDigit(text[i])) {
                    i++;
                }
                if (i < length && text[i] == '.') {
                    i++;
                    while (i < length && IsDigit(text[i])) {
                        i++;
                    }
                }
                if (tokens && i - token.first <= CALC_MAX_TOKEN_LENGTH) {
                    token.number = DecimalNumber(text + token.first, i - token.first);
                }
            }
        } else if (IsLetter(c) || c == '_') {
            token.type = CALC_TOKEN_IDENTIFIER;
            // Digits and dots may follow the first character, so "a.1" is one identifier, while
            // ".1" has already been taken as a number.
            while (i < length && (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == '_' || text[i] == '.')) {
                i++;
            }
        } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            i++;
            continue;
        } else {
            *errorStart = i;
            *errorEnd = i;
            return CALC_ERROR_INVALID_CHARACTER;
        }
        token.last = i - 1;
        if (tokens) {
            // The limit covers numbers as well as names, and both give the same error code. The
            // counting pass skips this test, so an invalid character anywhere in the text is
            // reported ahead of an overlong token.
            if (token.last - token.first + 1 > CALC_MAX_TOKEN_LENGTH) {
                *errorStart = token.first;
                *errorEnd = token.last;
                return CALC_ERROR_BAD_IDENTIFIER;
            }
            tokens[made] = token;
        }
        made++;
    }
    *count = made;
    return CALC_OK;
}

/* ---- parser ---- */

bool IsSign(CALC_TOKEN_TYPE type)
{
    return type == CALC_TOKEN_PLUS || type == CALC_TOKEN_MINUS;
}

/* Tokens after which a sign is unary. */
bool IsOperator(CALC_TOKEN_TYPE type)
{
    // "(", "," and ";" are not listed, so a sign right after one of them passes for binary in the
    // links. ParseRange and ParseChain make up for it by ignoring a sign that stands first in
    // their range.
    return type == CALC_TOKEN_PLUS || type == CALC_TOKEN_MINUS || type == CALC_TOKEN_TIMES ||
           type == CALC_TOKEN_SLASH || type == CALC_TOKEN_EQUALS || type == CALC_TOKEN_CARET;
}

// ParseChain passes only operators found through the links, so the default case is "^".
int32_t BinaryNodeType(CALC_TOKEN_TYPE type)
{
    switch (type) {
    case CALC_TOKEN_PLUS: return CALC_NODE_ADD;
    case CALC_TOKEN_MINUS: return CALC_NODE_SUBTRACT;
    case CALC_TOKEN_TIMES: return CALC_NODE_MULTIPLY;
    case CALC_TOKEN_SLASH: return CALC_NODE_DIVIDE;
    default: return CALC_NODE_POWER;
    }
}

// State of one parse. The object, text and tokens are borrowed from CalcParse; the link arrays
// belong to the parser. Positions in links and ranges are token indexes, while the error span is
// in characters.
struct Parser {
    CALC_OBJECT *object = nullptr;
    const char *text = nullptr;
    const CALC_TOKEN *tokens = nullptr;
    int32_t count = 0;
    /* Per token, on the token's own nesting level (a "(" and its ")" belong
     * to the level outside them): */
    int32_t *match = nullptr;       /* the partner of a parenthesis */
    int32_t *nextEquals = nullptr;  /* first "=" at or after the token */
    int32_t *nextOpen = nullptr;    /* first "(" at or after the token */
    int32_t *nextAmp = nullptr;     /* first "&" at or after the token */
    int32_t *nextComma = nullptr;   /* first "," at or after the token */
    int32_t *prevSign = nullptr;    /* last binary sign at or before the token */
    int32_t *prevProduct = nullptr; /* last "*" or "/" at or before the token */
    int32_t *prevPower = nullptr;   /* last "^" at or before the token */
    int32_t errorStart = -1;
    int32_t errorEnd = -1;

    // All link arrays lie in one block that starts at the match array, so this frees them all. For
    // the same reason a parser must not be copied.
    ~Parser() { free(match); }

    CALC_TOKEN_TYPE Type(int32_t i) const { return tokens[i].type; }

    // Records the span and hands the code back. Errors returned without it leave the span at -1,
    // which tells the caller that no position is known.
    CALC_ERROR Fail(CALC_ERROR code, int32_t first, int32_t last)
    {
        errorStart = first;
        errorEnd = last;
        return code;
    }

    /* A sign after anything but an operator; the first token of a range is
     * unary whatever precedes it, which the callers check. */
    bool BinarySign(int32_t i) const { return IsSign(Type(i)) && i > 0 && !IsOperator(Type(i - 1)); }

    CALC_ERROR ParseStatements(CALC_NODE *root);
    CALC_ERROR BuildLinks();
    CALC_ERROR ParseRange(int32_t start, int32_t end, int32_t depth, CALC_NODE *node);
    CALC_ERROR ParseChain(int32_t start, int32_t end, int32_t last, const int32_t *links, int32_t depth,
                          CALC_NODE *node);
    CALC_ERROR ParseAssignment(int32_t start, int32_t end, int32_t equals, int32_t depth, CALC_NODE *node);
    CALC_ERROR ParseSingle(int32_t start, int32_t end, CALC_NODE *node);
    CALC_ERROR ParseCall(int32_t start, int32_t end, int32_t open, int32_t depth, CALC_NODE *node);
    CALC_ERROR VariableStorage(int32_t token, double **storage);
    bool IsConstant(int32_t token, double **storage);
};

CALC_ERROR Parser::ParseStatements(CALC_NODE *root)
{
    // The first pass checks balance and counts statements before anything is allocated. The
    // tokeniser guarantees a final ";", so there is at least one statement.
    int32_t depth = 0;
    int32_t statements = 0;
    for (int32_t i = 0; i < count; i++) {
        switch (Type(i)) {
        case CALC_TOKEN_OPEN_PAREN:
            depth++;
            break;
        case CALC_TOKEN_CLOSE_PAREN:
            if (depth == 0) {
                return Fail(CALC_ERROR_UNMATCHED_PAREN, tokens[i].first, tokens[i].last);
            }
            depth--;
            break;
        case CALC_TOKEN_SEMICOLON:
            // An open parenthesis shows up here, because the depth is not back to 0 at the next
            // ";". "(a" is therefore reported at the semicolon, which may be the one appended
            // after the text. The other two tests reject empty statements, as in ";a" or "a;;b".
            if (depth > 0 || i == 0 || Type(i - 1) == CALC_TOKEN_SEMICOLON) {
                return Fail(CALC_ERROR_MALFORMED, tokens[i].first, tokens[i].last);
            }
            statements++;
            break;
        default:
            break;
        }
    }
    CALC_ERROR rc = BuildLinks();
    if (rc != CALC_OK) {
        return rc;
    }
    root->type = CALC_NODE_SEQUENCE;
    // The nodes must start out zeroed: when parsing stops halfway, CalcFreeNode walks the whole
    // array and relies on null pointers in the nodes not reached.
    root->children = (CALC_NODE *)calloc((size_t)statements, sizeof(CALC_NODE));
    if (!root->children) {
        return CALC_ERROR_MEMORY;
    }
    root->childCount = statements;
    int32_t start = 0;
    int32_t statement = 0;
    for (int32_t i = 0; i < count; i++) {
        if (Type(i) == CALC_TOKEN_SEMICOLON) {
            // The ";" itself is excluded from the range. Earlier checks ensure that at least one
            // token stands before it.
            rc = ParseRange(start, i - 1, 0, &root->children[statement++]);
            if (rc != CALC_OK) {
                return rc;
            }
            start = i + 1;
        }
    }
    return CALC_OK;
}

/* Runs after the statement scan, so parentheses are known to balance. */
CALC_ERROR Parser::BuildLinks()
{
    // Eight arrays stay in use as links; the ninth holds the nesting levels and is needed only
    // while the links are being built.
    int32_t *block = (int32_t *)malloc(sizeof(int32_t) * 9 * (size_t)count);
    if (!block) {
        return CALC_ERROR_MEMORY;
    }
    match = block;
    nextEquals = block + count;
    nextOpen = block + 2 * (size_t)count;
    nextAmp = block + 3 * (size_t)count;
    nextComma = block + 4 * (size_t)count;
    prevSign = block + 5 * (size_t)count;
    prevProduct = block + 6 * (size_t)count;
    prevPower = block + 7 * (size_t)count;
    int32_t *level = block + 8 * (size_t)count;

    /* Partners and levels; `nextOpen` serves as the stack until it is filled. */
    int32_t *stack = nextOpen;
    int32_t top = 0;
    for (int32_t i = 0; i < count; i++) {
        match[i] = i;
        // A "(" takes the level before it is pushed and a ")" the level after its partner is
        // popped, so both count as outside. In "a*(b+c)" the levels are 0 0 0 1 1 1 0.
        level[i] = top;
        if (Type(i) == CALC_TOKEN_OPEN_PAREN) {
            stack[top++] = i;
        } else if (Type(i) == CALC_TOKEN_CLOSE_PAREN) {
            int32_t open = stack[--top];
            match[open] = i;
            match[i] = open;
            level[i] = top;
        }
    }
    /* The neighbour on the same level skips a parenthesised group whole. */
    for (int32_t i = count - 1; i >= 0; i--) {
        CALC_TOKEN_TYPE type = Type(i);
        // Runs from the back because each token copies the link of its successor. From "(" the
        // successor is the matching ")", so whatever stands inside stays hidden from the outer
        // level.
        int32_t next = type == CALC_TOKEN_OPEN_PAREN ? match[i] : i + 1;
        // A neighbour on another level means that the group ends here. Semicolons and commas do
        // not cut the links, so a link may lead into a later argument or statement, and users must
        // compare it with the end of their range.
        bool linked = next < count && level[next] == level[i];
        nextEquals[i] = type == CALC_TOKEN_EQUALS ? i : (linked ? nextEquals[next] : NONE_AFTER);
        nextOpen[i] = type == CALC_TOKEN_OPEN_PAREN ? i : (linked ? nextOpen[next] : NONE_AFTER);
        nextAmp[i] = type == CALC_TOKEN_AMPERSAND ? i : (linked ? nextAmp[next] : NONE_AFTER);
        nextComma[i] = type == CALC_TOKEN_COMMA ? i : (linked ? nextComma[next] : NONE_AFTER);
    }
    for (int32_t i = 0; i < count; i++) {
        CALC_TOKEN_TYPE type = Type(i);
        // The mirror image, from the front. In "a*(b+c)" the ")" continues at its "(", so its last
        // product is the "*" and it has no last sign: the "+" inside is not seen.
        int32_t prev = type == CALC_TOKEN_CLOSE_PAREN ? match[i] : i - 1;
        bool linked = prev >= 0 && level[prev] == level[i];
        prevSign[i] = BinarySign(i) ? i : (linked ? prevSign[prev] : NONE_BEFORE);
        prevProduct[i] = (type == CALC_TOKEN_TIMES || type == CALC_TOKEN_SLASH)
                             ? i
                             : (linked ? prevProduct[prev] : NONE_BEFORE);
        prevPower[i] = type == CALC_TOKEN_CARET ? i : (linked ? prevPower[prev] : NONE_BEFORE);
    }
    return CALC_OK;
}

// Storage may be null when only the yes or no matters. Without a constant list no name is a
// constant.
bool Parser::IsConstant(int32_t token, double **storage)
{
    if (!object->constants) {
        return false;
    }
    const CALC_TOKEN &t = tokens[token];
    CALC_VALUE_ENTRY *entry =
        CalcValueListFindName(object->constants, text + t.first, (uint32_t)(t.last - t.first + 1));
    if (entry && storage) {
        *storage = CalcValueEntryStorage(entry);
    }
    return entry != nullptr;
}

/* The storage of a variable, added with 0 when the list lacks it. */
CALC_ERROR Parser::VariableStorage(int32_t token, double **storage)
{
    if (!object->variables) {
        return CALC_ERROR_NO_VARIABLE_LIST;
    }
    const CALC_TOKEN &t = tokens[token];
    const char *name = text + t.first;
    uint32_t length = (uint32_t)(t.last - t.first + 1);
    CALC_VALUE_ENTRY *entry = CalcValueListFindName(object->variables, name, length);
    if (!entry) {
        // The variable enters the caller's list during parsing and stays there even if the
        // expression later proves wrong.
        CALC_ERROR rc = CalcValueListAddName(object->variables, name, length, 0.0, nullptr, &entry);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    *storage = CalcValueEntryStorage(entry);
    return CALC_OK;
}

CALC_ERROR Parser::ParseRange(int32_t start, int32_t end, int32_t depth, CALC_NODE *node)
{
    // Missing operands and empty arguments arrive as an empty range. No token exists to point at,
    // so no span is set.
    if (end < start) {
        return CALC_ERROR_UNKNOWN;
    }
    // Bounds the recursion. The depth grows with each parenthesis, minus sign, assignment and call
    // argument, but not with the operators of a flat chain.
    if (depth > CALC_MAX_NESTING) {
        return Fail(CALC_ERROR_MALFORMED, tokens[start].first, tokens[start].last);
    }
    // The operators are tried from loosest to tightest, and this order is what sets the
    // precedence. A link beyond the end belongs to a later statement or argument and counts as
    // absent.
    int32_t equals = nextEquals[start];
    if (equals <= end) {
        return ParseAssignment(start, end, equals, depth, node);
    }
    int32_t last = prevSign[end];
    // A sign at the start is unary here even if the links call it binary, as in "(-a)", so only a
    // later one splits the range.
    if (last > start) {
        return ParseChain(start, end, last, prevSign, depth, node);
    }
    last = prevProduct[end];
    // Here an operator at the start is accepted on purpose, so that ParseChain can report "*2" as
    // malformed with its position. Signs are looked at only after "^", so "-2^2" splits at the "^"
    // and means (-2)^2.
    if (last >= start) {
        return ParseChain(start, end, last, prevProduct, depth, node);
    }
    last = prevPower[end];
    if (last >= start) {
        return ParseChain(start, end, last, prevPower, depth, node);
    }
    /* Without binary operators a sign can only stand first: any later one
     * follows another sign. "+" adds no node. */
    while (Type(start) == CALC_TOKEN_PLUS) {
        // Skips a run of plus signs without nesting. If nothing follows them the operand is
        // missing.
        if (++start > end) {
            return CALC_ERROR_UNKNOWN;
        }
    }
    if (Type(start) == CALC_TOKEN_MINUS) {
        node->type = CALC_NODE_NEGATE;
        node->children = (CALC_NODE *)calloc(1, sizeof(CALC_NODE));
        if (!node->children) {
            return CALC_ERROR_MEMORY;
        }
        node->childCount = 1;
        // The operand takes the full path again, so "--a" yields two nested negations.
        return ParseRange(start + 1, end, depth + 1, node->children);
    }
    int32_t open = nextOpen[start];
    // No parenthesis in this range, so it has to be a single number or name.
    if (open > end) {
        return ParseSingle(start, end, node);
    }
    if (open != start) {
        return ParseCall(start, end, open, depth, node);
    }
    // The group has to fill the whole range; something like "(a)(b)" has two groups without an
    // operator between them.
    if (match[start] != end) {
        return CALC_ERROR_MALFORMED;
    }
    if (end == start + 1) {
        return Fail(CALC_ERROR_MALFORMED, tokens[start].first, tokens[end].last);
    }
    return ParseRange(start + 1, end - 1, depth + 1, node);
}

/* A left-associative chain of operators of one class. `last` is the last of
 * them in the range; `links` leads from an operator to the one before it.
 * Every operator is checked for operands from the right before any operand
 * is parsed; the operands are then parsed from the left. */
CALC_ERROR Parser::ParseChain(int32_t start, int32_t end, int32_t last, const int32_t *links, int32_t depth,
                              CALC_NODE *node)
{
    /* A binary sign never stands first in its range; other operators may. */
    int32_t lowest = links == prevSign ? start + 1 : start;
    CALC_NODE *current = node;
    int32_t rightEnd = end;
    int32_t op = last;
    for (;;) {
        // Catches an operator without a right or left operand. In "2**3" the second "*" passes,
        // but the first one then has an empty right side and is the one reported.
        if (op >= rightEnd || op <= start) {
            return Fail(CALC_ERROR_MALFORMED, tokens[op].first, tokens[op].last);
        }
        current->type = BinaryNodeType(Type(op));
        current->token = op;
        // The child count stays 0 for binary nodes. CalcFreeNode knows from the node type that
        // there are two children.
        current->children = (CALC_NODE *)calloc(2, sizeof(CALC_NODE));
        if (!current->children) {
            return CALC_ERROR_MEMORY;
        }
        current->children[0].up = current;
        // Going down the left side builds the tree from the last operator to the first. For
        // "a-b-c" the node becomes the second "-" and its left child the first one, which gives
        // (a-b)-c.
        int32_t before = links[op - 1];
        if (before < lowest) {
            break;
        }
        current = &current->children[0];
        rightEnd = op - 1;
        op = before;
    }
    // Operands keep the depth. A sign chain's operands hold no further binary sign at their level,
    // and products and powers follow the same pattern, so only a few calls stack up before the
    // depth rises.
    CALC_ERROR rc = ParseRange(start, current->token - 1, depth, &current->children[0]);
    for (;;) {
        if (rc != CALC_OK) {
            return rc;
        }
        current->children[0].up = current;
        // The right operand ends just before the operator of the parent node. In "a-b-c" the first
        // "-" at token 1 gets tokens 2 to 2, since its parent stands at token 3; the topmost
        // operator reaches to the end of the range.
        int32_t operandEnd = current == node ? end : current->up->token - 1;
        rc = ParseRange(current->token + 1, operandEnd, depth, &current->children[1]);
        if (current == node) {
            return rc;
        }
        current = current->up;
    }
}

// The "=" found is the first in the range, so any others fall into the right side and are parsed
// as nested assignments: "a=b=3" sets a to the result of b=3.
CALC_ERROR Parser::ParseAssignment(int32_t start, int32_t end, int32_t equals, int32_t depth, CALC_NODE *node)
{
    // Exactly one token must precede the "=" and at least one must follow, so "a+b=3", "=3" and
    // "a=" all fail here.
    if (equals != start + 1 || equals == end) {
        return Fail(CALC_ERROR_MALFORMED, tokens[equals].first, tokens[equals].last);
    }
    if (Type(start) != CALC_TOKEN_IDENTIFIER) {
        return Fail(CALC_ERROR_MALFORMED, tokens[start].first, tokens[equals].last);
    }
    if (IsConstant(start, nullptr)) {
        return Fail(CALC_ERROR_CONSTANT_ASSIGNMENT, tokens[start].first, tokens[equals].last);
    }
    double *storage = nullptr;
    // The target is created before the right side is parsed. In "a=a+1" with an unknown a, the
    // right side therefore finds the entry just added, with the value 0.
    CALC_ERROR rc = VariableStorage(start, &storage);
    if (rc != CALC_OK) {
        return rc;
    }
    node->type = CALC_NODE_ASSIGN;
    node->storage = storage;
    node->children = (CALC_NODE *)calloc(1, sizeof(CALC_NODE));
    if (!node->children) {
        return CALC_ERROR_MEMORY;
    }
    node->childCount = 1;
    return ParseRange(equals + 1, end, depth + 1, node->children);
}

CALC_ERROR Parser::ParseSingle(int32_t start, int32_t end, CALC_NODE *node)
{
    // Several tokens but no operator between them, as in "2 3".
    if (end > start) {
        return CALC_ERROR_UNKNOWN;
    }
    const CALC_TOKEN &t = tokens[start];
    if (t.type == CALC_TOKEN_NUMBER) {
        node->type = CALC_NODE_VALUE;
        node->value = t.number;
        return CALC_OK;
    }
    if (t.type != CALC_TOKEN_IDENTIFIER) {
        return Fail(CALC_ERROR_UNKNOWN, t.first, t.last);
    }
    double *storage = nullptr;
    // Constants are searched first, so a constant hides a variable of the same name and the
    // variable list is not touched.
    if (!IsConstant(start, &storage)) {
        CALC_ERROR rc = VariableStorage(start, &storage);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    // Constants and variables give the same node type. The node holds the address and not the
    // value, so later changes to the entry show without parsing again.
    node->type = CALC_NODE_VARIABLE;
    node->storage = storage;
    return CALC_OK;
}

CALC_ERROR Parser::ParseCall(int32_t start, int32_t end, int32_t open, int32_t depth, CALC_NODE *node)
{
    // The closing parenthesis must be the last token of the range; "f(a) b" stops here.
    if (match[open] != end) {
        return CALC_ERROR_MALFORMED;
    }
    if (!object->functions) {
        return CALC_ERROR_NO_SUCH_FUNCTION;
    }
    int32_t name = open - 1;
    if (Type(name) != CALC_TOKEN_IDENTIFIER) {
        return Fail(CALC_ERROR_MALFORMED, tokens[name].first, tokens[open].last);
    }
    /* Tokens before the name ("2 sin(0)") are several tokens without an
     * operator, not a call. */
    if (name != start) {
        return CALC_ERROR_UNKNOWN;
    }
    const CALC_TOKEN &nameToken = tokens[name];
    CALC_FUNCTION_ENTRY *entry = CalcFunctionListFindName(object->functions, text + nameToken.first,
                                                          (uint32_t)(nameToken.last - nameToken.first + 1));
    // An entry with neither a handler nor an id other than 0 has nothing to call and is treated
    // like a missing one.
    if (!entry || (!entry->handler && entry->builtinId == 0)) {
        return Fail(CALC_ERROR_NO_SUCH_FUNCTION, nameToken.first, nameToken.last);
    }

    /* Count the arguments; a "&" may only open one. */
    int32_t arguments = 0;
    int32_t references = 0;
    if (end > open + 1) {
        int32_t first = open + 1;
        for (;;) {
            // Commas inside nested parentheses are not linked at this level, so "f(g(a,b),c)" has
            // two arguments here.
            int32_t comma = first < end ? nextComma[first] : NONE_AFTER;
            int32_t lastToken = comma < end ? comma - 1 : end - 1;
            if (first <= lastToken) {
                int32_t amp = nextAmp[first];
                if (amp == first) {
                    references++;
                    // After the leading "&" the search goes on behind it, so a second one in the
                    // same argument is still found. The link may already belong to a later
                    // argument, hence the comparison with the last token.
                    amp = first < lastToken ? nextAmp[first + 1] : NONE_AFTER;
                }
                if (amp <= lastToken) {
                    return CALC_ERROR_MALFORMED;
                }
            }
            // Empty arguments count too: "f(a,)" has two. The second loop hands the empty one to
            // ParseRange, which rejects it.
            arguments++;
            if (comma >= end) {
                break;
            }
            first = comma + 1;
        }
    }
    int32_t values = arguments - references;
    // Values and references are counted and checked apart. "f(a,&b,c)" has two values and one
    // reference, and a negative limit switches off its check.
    if ((entry->minArgs >= 0 && values < entry->minArgs) || (entry->maxArgs >= 0 && values > entry->maxArgs) ||
        (entry->minRefs >= 0 && references < entry->minRefs) ||
        (entry->maxRefs >= 0 && references > entry->maxRefs)) {
        return Fail(CALC_ERROR_ARGUMENT_COUNT, nameToken.first, tokens[end].last);
    }

    node->type = CALC_NODE_FUNCTION;
    node->handler = entry->handler;
    node->builtinId = entry->builtinId;
    if (values > 0) {
        // Sized from the first loop. The second loop sorts arguments by the same rule, a leading
        // "&", so its two indexes cannot run past these arrays.
        node->children = (CALC_NODE *)calloc((size_t)values, sizeof(CALC_NODE));
        if (!node->children) {
            return CALC_ERROR_MEMORY;
        }
        node->childCount = values;
    }
    if (references > 0) {
        // The node owns this array but not the doubles it points to, which belong to the variable
        // list or to the caller.
        node->refs = (double **)calloc((size_t)references, sizeof(double *));
        if (!node->refs) {
            return CALC_ERROR_MEMORY;
        }
        node->refCount = references;
    }
    if (arguments == 0) {
        return CALC_OK;
    }

    int32_t value = 0;
    int32_t reference = 0;
    int32_t first = open + 1;
    for (;;) {
        int32_t comma = first < end ? nextComma[first] : NONE_AFTER;
        // The token after the argument, either a comma or the closing parenthesis, so it always
        // exists and can close an error span.
        int32_t separator = comma < end ? comma : end;
        int32_t lastToken = separator - 1;
        if (first <= lastToken && Type(first) == CALC_TOKEN_AMPERSAND) {
            // A reference is exactly "&" and one name. "f(&)" and "f(&a b)" fail here.
            if (lastToken != first + 1) {
                return Fail(CALC_ERROR_MALFORMED, tokens[first].first, tokens[separator].last);
            }
            if (Type(first + 1) != CALC_TOKEN_IDENTIFIER) {
                return Fail(CALC_ERROR_MALFORMED, tokens[first].first, tokens[first + 1].last);
            }
            if (IsConstant(first + 1, nullptr)) {
                return Fail(CALC_ERROR_CONSTANT_REFERENCE, tokens[first].first, tokens[first + 1].first);
            }
            // References bind to variables only, and an unknown name is added with 0, so a
            // function can be given a variable that did not exist before.
            CALC_ERROR rc = VariableStorage(first + 1, &node->refs[reference++]);
            if (rc != CALC_OK) {
                return rc;
            }
        } else {
            CALC_ERROR rc = ParseRange(first, lastToken, depth + 1, &node->children[value++]);
            if (rc != CALC_OK) {
                return rc;
            }
        }
        if (separator == end) {
            return CALC_OK;
        }
        first = comma + 1;
    }
}

} // namespace

/* ---- tokeniser ---- */

CALC_ERROR CalcTokenize(const char *text, CALC_TOKEN **tokens, int32_t *count, int32_t *errorStart,
                        int32_t *errorEnd)
{
    int32_t ignoredStart, ignoredEnd;
    if (!errorStart) errorStart = &ignoredStart;
    if (!errorEnd) errorEnd = &ignoredEnd;
    *errorStart = -1;
    *errorEnd = -1;
    if (!text || !tokens || !count) {
        return CALC_ERROR_NULL_POINTER;
    }
    size_t fullLength = strlen(text);
    if (fullLength == 0) {
        return CALC_ERROR_EMPTY;
    }
    /* Spans are int32 and the appended ";" sits at index length. */
    if (fullLength >= (size_t)INT32_MAX) {
        return CALC_ERROR_MEMORY;
    }
    int32_t length = (int32_t)fullLength;
    int32_t counted = 0;
    CALC_ERROR rc = ScanTokens(text, length, nullptr, &counted, errorStart, errorEnd);
    if (rc != CALC_OK) {
        return rc;
    }
    // Text made only of white space and comments counts as empty, the same as a text of length 0.
    if (counted == 0) {
        return CALC_ERROR_EMPTY;
    }
    // One place more than counted, for the semicolon that may be appended below.
    CALC_TOKEN *array = (CALC_TOKEN *)malloc(sizeof(CALC_TOKEN) * ((size_t)counted + 1));
    if (!array) {
        return CALC_ERROR_MEMORY;
    }
    rc = ScanTokens(text, length, array, &counted, errorStart, errorEnd);
    // The same text has already passed the character check, so only an overlong token can fail
    // now.
    if (rc != CALC_OK) {
        free(array);
        return rc;
    }
    // Ending on ";" lets the parser treat the last statement like the others. The appended one is
    // placed one past the last character, so an error reported on it points at the end of the
    // text.
    if (array[counted - 1].type != CALC_TOKEN_SEMICOLON) {
        CALC_TOKEN &semicolon = array[counted++];
        semicolon.type = CALC_TOKEN_SEMICOLON;
        semicolon.first = length;
        semicolon.last = length;
        semicolon.number = 0.0;
    }
    *tokens = array;
    *count = counted;
    return CALC_OK;
}

void CalcTokensFree(CALC_TOKEN *tokens)
{
    free(tokens);
}

/* ---- object ---- */

CALC_ERROR CalcCreate(CALC_OBJECT **out, CALC_FUNCTION_LIST *functions, CALC_VALUE_LIST *variables,
                      CALC_VALUE_LIST *constants, FNCALCBREAK breaker, void *userData)
{
    if (!out) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_OBJECT *object = (CALC_OBJECT *)calloc(1, sizeof(CALC_OBJECT));
    if (!object) {
        return CALC_ERROR_MEMORY;
    }
    // The lists and the user data are stored as given and not freed by CalcDestroy. The lists must
    // outlive the object's use of them.
    object->functions = functions;
    object->variables = variables;
    object->constants = constants;
    object->breaker = breaker;
    object->userData = userData;
    object->breakCount = 100000;
    object->breakCountdown = 0;
    object->errorStart = -1;
    object->errorEnd = -1;
    *out = object;
    return CALC_OK;
}

// Frees what hangs below the node but not the node itself, since nodes usually sit inside an array
// that the caller frees. It also copes with trees left half built by a failed parse.
void CalcFreeNode(CALC_NODE *node)
{
    /* Left children of binary nodes are followed in a loop, so a long flat
     * chain does not recurse once per operator. */
    CALC_NODE current = *node;
    for (;;) {
        if (CalcIsBinaryNode(current.type) && current.children) {
            CALC_NODE *pair = current.children;
            // The right operand recurses, which is harmless because its nesting was limited during
            // parsing. The left child must be copied out before its array is freed.
            CalcFreeNode(&pair[1]);
            current = pair[0];
            free(pair);
            continue;
        }
        if (current.children) {
            for (int32_t i = 0; i < current.childCount; i++) {
                CalcFreeNode(&current.children[i]);
            }
            free(current.children);
        }
        free(current.refs);
        return;
    }
}

static void FreeTree(CALC_OBJECT *object)
{
    if (object->root) {
        CalcFreeNode(object->root);
        free(object->root);
        object->root = nullptr;
    }
}

void CalcDestroy(CALC_OBJECT *object)
{
    if (object) {
        FreeTree(object);
        free(object);
    }
}

// Makes the object ready for another CalcParse. The lists stay attached, along with any variables
// that earlier parses added.
void CalcClear(CALC_OBJECT *object)
{
    if (object) {
        FreeTree(object);
        object->parsedGood = 0;
        object->parsedBad = 0;
    }
}

// An object takes one expression at a time: after a parse that succeeded or failed, CalcClear is
// needed before the next one. The text is used only during the call, as the nodes keep no pointer
// into it.
CALC_ERROR CalcParse(CALC_OBJECT *object, const char *text)
{
    if (!object) {
        return CALC_ERROR_NULL_POINTER;
    }
    object->errorStart = -1;
    object->errorEnd = -1;
    if (object->parsedBad) {
        return CALC_ERROR_PARSED_BAD;
    }
    if (object->parsedGood) {
        return CALC_ERROR_PARSED_GOOD;
    }
    if (!text) {
        return CALC_ERROR_NULL_POINTER;
    }
    CALC_TOKEN *tokens = nullptr;
    int32_t count = 0;
    CALC_ERROR rc = CalcTokenize(text, &tokens, &count, &object->errorStart, &object->errorEnd);
    // Tokeniser errors leave both flags unset, so a corrected text can be parsed at once without
    // CalcClear.
    if (rc != CALC_OK) {
        return rc;
    }
    object->root = (CALC_NODE *)calloc(1, sizeof(CALC_NODE));
    if (!object->root) {
        CalcTokensFree(tokens);
        return CALC_ERROR_MEMORY;
    }
    {
        Parser parser;
        parser.object = object;
        parser.text = text;
        parser.tokens = tokens;
        parser.count = count;
        rc = parser.ParseStatements(object->root);
        // Copied on success as well, when both are still -1.
        object->errorStart = parser.errorStart;
        object->errorEnd = parser.errorEnd;
    }
    CalcTokensFree(tokens);
    if (rc != CALC_OK) {
        // The partly built tree stays with the object until CalcClear or CalcDestroy releases it.
        object->parsedBad = 1;
        object->parsedGood = 0;
        return rc;
    }
    object->parsedGood = 1;
    object->parsedBad = 0;
    return CALC_OK;
}

// Character indexes into the text last parsed, both inclusive, or -1 when the error has no
// position. Either output may be null.
CALC_ERROR CalcQueryErrorPosition(CALC_OBJECT *object, int32_t *start, int32_t *end)
{
    if (!object) {
        return CALC_ERROR_NULL_POINTER;
    }
    if (start) *start = object->errorStart;
    if (end) *end = object->errorEnd;
    return CALC_OK;
}

// A null result can mean a null object or simply that no list was given to CalcCreate; the other
// queries below behave alike.
CALC_FUNCTION_LIST *CalcQueryFunctionList(CALC_OBJECT *object)
{
    return object ? object->functions : nullptr;
}

CALC_VALUE_LIST *CalcQueryVariableList(CALC_OBJECT *object)
{
    return object ? object->variables : nullptr;
}

CALC_VALUE_LIST *CalcQueryConstantList(CALC_OBJECT *object)
{
    return object ? object->constants : nullptr;
}

FNCALCBREAK CalcQueryBreaker(CALC_OBJECT *object)
{
    return object ? object->breaker : nullptr;
}

void *CalcQueryUserData(CALC_OBJECT *object)
{
    return object ? object->userData : nullptr;
}

void CalcSetUserData(CALC_OBJECT *object, void *userData)
{
    if (object) {
        object->userData = userData;
    }
}

void CalcQueryVersion(int32_t *major, int32_t *minor)
{
    if (major) *major = 2;
    if (minor) *minor = 7;
}
