/*
 * Evaluation of parsed expressions, the built-in functions and the constants.
 *
 * Evaluation is a recursive walk that allocates nothing. Nesting is bounded
 * by the parser; the left spine of a chain of binary operators is walked in a
 * loop so that long flat expressions cost no stack.
 */
#include "exprevalint.h"

#include <errno.h>
#include <math.h>
#include <time.h>

namespace {

// Computes a double by walking the node tree left by the parser. CalcEvaluate checks the state of
// the object and enters EvaluateNode, which handles simple nodes itself and passes operators to
// EvaluateBinary and functions to a handler or to EvaluateBuiltin; these come back to EvaluateNode
// for their operands. The first error ends the walk, but variables assigned before it keep their
// new values. The break countdown lives in the object and is shared by the whole walk. The
// BUILTINS table both fills function lists and checks argument counts at evaluation.
const double PI = 3.141592653589793;
const double TWO_PI = 6.283185307179586;

/* Shared by every object; only makes "randomize" seeds differ. */
int32_t randomizeCounter = 0;

// The ids must follow the order of BUILTINS, where FN_ABS = 1 is read at index 0. A new function
// needs an entry in both places and a case in EvaluateBuiltin, and FN_COUNT must name the last id.
enum Builtin {
    FN_ABS = 1, FN_MOD, FN_IPART, FN_FPART, FN_MIN, FN_MAX, FN_POW, FN_SQRT, FN_SIN, FN_SINH,
    FN_ASIN, FN_COS, FN_COSH, FN_ACOS, FN_TAN, FN_TANH, FN_ATAN, FN_ATAN2, FN_LOG, FN_POW10,
    FN_LN, FN_EXP, FN_LOGN, FN_CEIL, FN_FLOOR, FN_RAND, FN_RANDOM, FN_RANDOMIZE, FN_DEG, FN_RAD,
    FN_RECTTOPOLR, FN_RECTTOPOLA, FN_POLTORECTX, FN_POLTORECTY, FN_IF, FN_SELECT, FN_EQUAL, FN_ABOVE,
    FN_BELOW, FN_AVG, FN_CLIP, FN_CLAMP, FN_PNTCHANGE, FN_POLY, FN_AND, FN_OR, FN_NOT, FN_FOR, FN_MANY,
    FN_COUNT = FN_MANY
};

// Arguments are expressions that yield values; refs are variables that the function reads or
// writes through a pointer. So "random" takes two arguments and one ref, its seed.
struct BuiltinSpec {
    const char *name;
    int32_t minArgs, maxArgs, minRefs, maxRefs;
};

/* Indexed by id - 1; -1 is "no maximum". */
const BuiltinSpec BUILTINS[FN_COUNT] = {
    {"abs", 1, 1, 0, 0},        {"mod", 2, 2, 0, 0},        {"ipart", 1, 1, 0, 0},
    {"fpart", 1, 1, 0, 0},      {"min", 1, -1, 0, 0},       {"max", 1, -1, 0, 0},
    {"pow", 2, 2, 0, 0},        {"sqrt", 1, 1, 0, 0},       {"sin", 1, 1, 0, 0},
    {"sinh", 1, 1, 0, 0},       {"asin", 1, 1, 0, 0},       {"cos", 1, 1, 0, 0},
    {"cosh", 1, 1, 0, 0},       {"acos", 1, 1, 0, 0},       {"tan", 1, 1, 0, 0},
    {"tanh", 1, 1, 0, 0},       {"atan", 1, 1, 0, 0},       {"atan2", 2, 2, 0, 0},
    {"log", 1, 1, 0, 0},        {"pow10", 1, 1, 0, 0},      {"ln", 1, 1, 0, 0},
    {"exp", 1, 1, 0, 0},        {"logn", 2, 2, 0, 0},       {"ceil", 1, 1, 0, 0},
    {"floor", 1, 1, 0, 0},      {"rand", 0, 0, 1, 1},       {"random", 2, 2, 1, 1},
    {"randomize", 0, 0, 1, 1},  {"deg", 1, 1, 0, 0},        {"rad", 1, 1, 0, 0},
    {"recttopolr", 2, 2, 0, 0}, {"recttopola", 2, 2, 0, 0}, {"poltorectx", 2, 2, 0, 0},
    {"poltorecty", 2, 2, 0, 0}, {"if", 3, 3, 0, 0},         {"select", 3, 4, 0, 0},
    {"equal", 2, 2, 0, 0},      {"above", 2, 2, 0, 0},      {"below", 2, 2, 0, 0},
    {"avg", 1, -1, 0, 0},       {"clip", 3, 3, 0, 0},       {"clamp", 3, 3, 0, 0},
    {"pntchange", 5, 5, 0, 0},  {"poly", 2, -1, 0, 0},      {"and", 2, 2, 0, 0},
    {"or", 2, 2, 0, 0},         {"not", 1, 1, 0, 0},        {"for", 4, -1, 0, 0},
    {"many", 1, -1, 0, 0},
};

struct ConstantSpec {
    const char *name;
    double value;
};

const ConstantSpec CONSTANTS[] = {
    {"M_E", 2.718281828459045},     {"M_LOG2E", 1.4426950408889634}, {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},  {"M_LN10", 2.302585092994046},   {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966}, {"M_PI_4", 0.7853981633974483},  {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814}, {"M_1_SQRTPI", 0.56418958354776}, {"M_2_SQRTPI", 1.1283791670955126},
    {"M_SQRT2", 1.4142135623730951}, {"M_1_SQRT2", 0.7071067811865476},
};

// Declared ahead because operators and functions evaluate their operands through it, while it
// calls them in turn.
CALC_ERROR EvaluateNode(CALC_OBJECT *object, const CALC_NODE *node, double *result);

/* Asked before every node: once the countdown runs out the breaker decides. */
inline CALC_ERROR Tick(CALC_OBJECT *object)
{
    // Tests the value before the decrement. With a break count of 3, three nodes pass with 3, 2
    // and 1, and the fourth finds 0, resets the countdown and asks the breaker. A count of 0 asks
    // at every node.
    int32_t before = object->breakCountdown--;
    if (before <= 0) {
        object->breakCountdown = object->breakCount;
        if (object->breaker && object->breaker(object) != 0) {
            return CALC_ERROR_BREAK;
        }
    }
    return CALC_OK;
}

/* errno is cleared before and tested after a guarded math call. */
#define GUARDED(target, call)                    \
    do {                                         \
        errno = 0;                               \
        (target) = (call);                       \
        if (errno != 0) return CALC_ERROR_MATH;  \
    } while (0)

// Takes left by value, so result may point to the same variable that supplied it, as
// EvaluateBinary does.
CALC_ERROR ApplyBinary(int32_t type, double left, double right, double *result)
{
    switch (type) {
    case CALC_NODE_ADD: *result = left + right; return CALC_OK;
    case CALC_NODE_SUBTRACT: *result = left - right; return CALC_OK;
    case CALC_NODE_MULTIPLY: *result = left * right; return CALC_OK;
    case CALC_NODE_DIVIDE:
        if (right == 0.0) {
            return CALC_ERROR_DIVISION_BY_ZERO;
        }
        *result = left / right;
        return CALC_OK;
    // Power is the operator that remains. A negative base with a fractional exponent, for example,
    // sets errno and becomes a math error.
    default:
        GUARDED(*result, pow(left, right));
        return CALC_OK;
    }
}

/* Evaluates a binary node: down its left spine in a loop (one tick per
 * node, as a recursive walk would give), then back up through `up`. */
CALC_ERROR EvaluateBinary(CALC_OBJECT *object, const CALC_NODE *node, double *result)
{
    const CALC_NODE *current = node;
    // For 10 - 3 - 2 the node is the outer minus and its left child is 10 - 3. The loop stops at
    // that child, computes 7, climbs to the outer node and subtracts 2, giving 5.
    while (CalcIsBinaryNode(current->children[0].type)) {
        current = &current->children[0];
        // EvaluateNode has already ticked the starting node, so only the nodes reached below it
        // are ticked here.
        CALC_ERROR rc = Tick(object);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    double accumulated = 0.0;
    CALC_ERROR rc = EvaluateNode(object, &current->children[0], &accumulated);
    if (rc != CALC_OK) {
        return rc;
    }
    for (;;) {
        double right = 0.0;
        rc = EvaluateNode(object, &current->children[1], &right);
        if (rc != CALC_OK) {
            return rc;
        }
        rc = ApplyBinary(current->type, accumulated, right, &accumulated);
        if (rc != CALC_OK) {
            return rc;
        }
        // The climb ends at the starting node and not at the root, since this chain may itself be
        // an operand in a larger tree.
        if (current == node) {
            *result = accumulated;
            return CALC_OK;
        }
        // Relies on the parser having set the parent link of each node on the left spine.
        current = current->up;
    }
}

/* One draw on a seed variable: the classic linear congruential step. */
double Draw(double *seed)
{
    // Stands in for a seed that is NaN or outside the 64-bit range, where the cast below would be
    // undefined.
    int64_t state = INT64_MIN;
    if (*seed > -9223372036854775808.0 && *seed < 9223372036854775808.0) {
        state = (int64_t)*seed;
    }
    // Unsigned arithmetic wraps on overflow, which signed arithmetic may not. Seed 1 becomes
    // 2745024, and its bits from 16 up give the draw 41; draws range from 0 to 32767.
    state = (int64_t)((uint64_t)state * 214013u + 2531011u);
    *seed = (double)state;
    return (double)((state >> 16) & 0x7FFF);
}

bool NonZero(double value)
{
    return value != 0.0;   /* NaN counts as non-zero */
}

/* Evaluates the value arguments of a fixed-arity function into `args`. */
CALC_ERROR EvaluateArguments(CALC_OBJECT *object, const CALC_NODE *node, double *args, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        CALC_ERROR rc = EvaluateNode(object, &node->children[i], &args[i]);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    return CALC_OK;
}

// Works in two stages. Functions that skip, repeat or take any number of arguments evaluate their
// own children in the first switch and return there. The rest have all their arguments evaluated
// into a, and the second switch only computes.
CALC_ERROR EvaluateBuiltin(CALC_OBJECT *object, const CALC_NODE *node, double *result)
{
    const CALC_NODE *children = node->children;
    int32_t count = node->childCount;
    double a[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    CALC_ERROR rc = CALC_OK;
    int32_t id = node->builtinId;

    /* A list may carry a built-in id under other bounds than its own. */
    if (id < 1 || id > FN_COUNT) {
        return CALC_ERROR_UNKNOWN;
    }
    const BuiltinSpec &spec = BUILTINS[id - 1];
    // Keeps the fixed indexes into children and refs below within bounds, whatever limits the
    // function list was given.
    if (count < spec.minArgs || (spec.maxArgs >= 0 && count > spec.maxArgs) || node->refCount < spec.minRefs) {
        return CALC_ERROR_UNKNOWN;
    }

    /* Functions that choose which arguments to evaluate, or take any number. */
    switch (id) {
    case FN_IF:
        if ((rc = EvaluateNode(object, &children[0], &a[0])) != CALC_OK) return rc;
        // Only the chosen branch runs, so an assignment or a division by zero in the other one has
        // no effect.
        return EvaluateNode(object, &children[NonZero(a[0]) ? 1 : 2], result);
    case FN_SELECT: {
        if ((rc = EvaluateNode(object, &children[0], &a[0])) != CALC_OK) return rc;
        // Negative takes the second argument, zero the third, and anything else, NaN included, the
        // fourth. With three arguments the last also covers positive values: select(5, 10, 20)
        // gives 20.
        int32_t chosen = a[0] < 0.0 ? 1 : (a[0] == 0.0 ? 2 : (count > 3 ? 3 : 2));
        return EvaluateNode(object, &children[chosen], result);
    }
    // The children are start, condition, step and then one or more body expressions. The result is
    // that of the last body expression run, and stays untouched if the condition fails at once.
    // Only a zero condition, an error or the breaker ends the loop.
    case FN_FOR:
        if ((rc = EvaluateNode(object, &children[0], &a[0])) != CALC_OK) return rc;
        for (;;) {
            if ((rc = EvaluateNode(object, &children[1], &a[1])) != CALC_OK) return rc;
            if (!NonZero(a[1])) return CALC_OK;
            for (int32_t i = 3; i < count; i++) {
                if ((rc = EvaluateNode(object, &children[i], result)) != CALC_OK) return rc;
            }
            if ((rc = EvaluateNode(object, &children[2], &a[2])) != CALC_OK) return rc;
        }
    // Every expression runs for its effects, and each overwrites the result, so the last one gives
    // the value.
    case FN_MANY:
        for (int32_t i = 0; i < count; i++) {
            if ((rc = EvaluateNode(object, &children[i], result)) != CALC_OK) return rc;
        }
        return CALC_OK;
    case FN_MIN:
    case FN_MAX:
    case FN_AVG: {
        double running = 0.0;
        if ((rc = EvaluateNode(object, &children[0], &running)) != CALC_OK) return rc;
        for (int32_t i = 1; i < count; i++) {
            double next = 0.0;
            if ((rc = EvaluateNode(object, &children[i], &next)) != CALC_OK) return rc;
            // Both comparisons are false for NaN, so a later NaN is skipped by min and max, while
            // a NaN in first place stays.
            if (id == FN_MIN) {
                if (running > next) running = next;
            } else if (id == FN_MAX) {
                if (next > running) running = next;
            } else {
                running += next;
            }
        }
        *result = id == FN_AVG ? running / count : running;
        return CALC_OK;
    }
    case FN_POLY: {
        double x = 0.0;
        double sum = 0.0;
        if ((rc = EvaluateNode(object, &children[0], &x)) != CALC_OK) return rc;
        for (int32_t i = 1; i < count; i++) {
            double coefficient = 0.0;
            double power = 0.0;
            if ((rc = EvaluateNode(object, &children[i], &coefficient)) != CALC_OK) return rc;
            // Coefficients come highest power first: poly(2, 3, 4, 5) has a count of 4 and sums 3
            // * 4 + 4 * 2 + 5 * 1 = 25.
            GUARDED(power, pow(x, (double)(count - 1 - i)));
            sum += coefficient * power;
        }
        *result = sum;
        return CALC_OK;
    }
    default:
        break;
    }

    // Fits into a because the functions without a maximum have returned above, and the largest
    // fixed count is the 5 of "pntchange".
    if ((rc = EvaluateArguments(object, node, a, count)) != CALC_OK) {
        return rc;
    }
    double value = 0.0;
    switch (id) {
    case FN_ABS: value = a[0] < 0.0 ? -a[0] : a[0]; break;
    // The result takes the sign of the dividend, so mod(-7, 3) is -1. A zero divisor is a math
    // error.
    case FN_MOD: GUARDED(value, fmod(a[0], a[1])); break;
    case FN_IPART: {
        double integer = 0.0;
        errno = 0;
        // Cuts toward zero: -2.7 gives -2, where "floor" gives -3.
        modf(a[0], &integer);
        if (errno != 0) {
            return CALC_ERROR_MATH;
        }
        value = integer;
        break;
    }
    case FN_FPART: {
        double integer = 0.0;
        modf(a[0], &integer);
        value = a[0] - integer;
        break;
    }
    case FN_POW: GUARDED(value, pow(a[0], a[1])); break;
    case FN_SQRT: GUARDED(value, sqrt(a[0])); break;
    case FN_SIN: value = sin(a[0]); break;
    case FN_SINH: GUARDED(value, sinh(a[0])); break;
    case FN_ASIN: GUARDED(value, asin(a[0])); break;
    case FN_COS: value = cos(a[0]); break;
    case FN_COSH: GUARDED(value, cosh(a[0])); break;
    case FN_ACOS: GUARDED(value, acos(a[0])); break;
    case FN_TAN: value = tan(a[0]); break;
    case FN_TANH: value = tanh(a[0]); break;
    case FN_ATAN: value = atan(a[0]); break;
    case FN_ATAN2: GUARDED(value, atan2(a[0], a[1])); break;
    case FN_LOG: GUARDED(value, log10(a[0])); break;
    case FN_POW10: GUARDED(value, pow(10.0, a[0])); break;
    case FN_LN: GUARDED(value, log(a[0])); break;
    case FN_EXP: GUARDED(value, exp(a[0])); break;
    case FN_LOGN: {
        double numerator = 0.0;
        double denominator = 0.0;
        GUARDED(numerator, log(a[0]));
        GUARDED(denominator, log(a[1]));
        // A base of 1 has the logarithm 0. Otherwise logn(8, 2) is ln 8 / ln 2 = 3.
        if (denominator == 0.0) {
            return CALC_ERROR_MATH;
        }
        value = numerator / denominator;
        break;
    }
    case FN_CEIL: value = ceil(a[0]); break;
    case FN_FLOOR: value = floor(a[0]); break;
    // Dividing by 32768, one more than the largest draw, keeps the result below 1.
    case FN_RAND: value = Draw(node->refs[0]) / 32768.0; break;
    // Dividing by 32767 lets both ends occur: random(10, 20) gives 10 for a draw of 0 and 20 for
    // 32767.
    case FN_RANDOM: value = Draw(node->refs[0]) / 32767.0 * (a[1] - a[0]) + a[0]; break;
    case FN_RANDOMIZE: {
        randomizeCounter++;
        int64_t ticks = (int64_t)clock();
        int64_t seconds = (int64_t)time(nullptr);
        // The counter makes two calls within the same clock tick and second produce different
        // seeds.
        uint64_t seed = ((uint64_t)ticks + (uint64_t)(int64_t)randomizeCounter + 1024u) * (uint64_t)seconds;
        *node->refs[0] = (double)(int64_t)seed;
        return CALC_OK;   /* the result slot stays as it was */
    }
    case FN_DEG: value = 180.0 * a[0] / PI; break;
    case FN_RAD: value = PI * a[0] / 180.0; break;
    case FN_RECTTOPOLR: GUARDED(value, sqrt(a[0] * a[0] + a[1] * a[1])); break;
    case FN_RECTTOPOLA:
        GUARDED(value, atan2(a[1], a[0]));
        // atan2 returns -pi to pi, and a full turn is added to negative angles. For x = 0 and y =
        // -1, -pi/2 becomes 3pi/2.
        if (value < 0.0) {
            value += TWO_PI;
        }
        break;
    case FN_POLTORECTX: value = a[0] * cos(a[1]); break;
    case FN_POLTORECTY: value = a[0] * sin(a[1]); break;
    case FN_EQUAL: value = a[0] == a[1] ? 1.0 : 0.0; break;
    case FN_ABOVE: value = a[0] > a[1] ? 1.0 : 0.0; break;
    case FN_BELOW: value = a[0] < a[1] ? 1.0 : 0.0; break;
    // The lower bound is tested first: clip(5, 0, 3) passes it and is cut to 3.
    case FN_CLIP: value = a[0] < a[1] ? a[1] : (a[2] < a[0] ? a[2] : a[0]); break;
    case FN_CLAMP: {
        /* Wraps a0 into the range a1..a2: a negative remainder counts from a2. */
        double remainder = 0.0;
        // In the range 10 to 20, 23 leaves remainder 3 and gives 13, while 7 leaves -3 and gives
        // 17. The upper end wraps to the lower one, and equal bounds are a math error.
        GUARDED(remainder, fmod(a[0] - a[1], a[2] - a[1]));
        value = remainder < 0.0 ? remainder + a[2] : remainder + a[1];
        break;
    }
    case FN_PNTCHANGE: {
        // Maps a4 linearly from the range a0..a1 to a2..a3: pntchange(0, 10, 100, 200, 5) is 5 /
        // 10 * 100 + 100 = 150.
        double span = a[1] - a[0];
        value = span == 0.0 ? a[0] : (a[4] - a[0]) / span * (a[3] - a[2]) + a[2];
        break;
    }
    // Both operands have been evaluated by now, so unlike the C++ operator, a zero on the left
    // does not keep assignments on the right from running.
    case FN_AND: value = NonZero(a[0]) && NonZero(a[1]) ? 1.0 : 0.0; break;
    case FN_OR: value = NonZero(a[0]) || NonZero(a[1]) ? 1.0 : 0.0; break;
    case FN_NOT: value = a[0] == 0.0 ? 1.0 : 0.0; break;
    default: return CALC_ERROR_UNKNOWN;
    }
    *result = value;
    return CALC_OK;
}

CALC_ERROR EvaluateNode(CALC_OBJECT *object, const CALC_NODE *node, double *result)
{
    CALC_ERROR rc = Tick(object);
    if (rc != CALC_OK) {
        return rc;
    }
    switch (node->type) {
    case CALC_NODE_SEQUENCE:
        // Each expression writes to the same slot, so a sequence yields its last value. After an
        // error the slot may hold the value of an earlier expression.
        for (int32_t i = 0; i < node->childCount; i++) {
            rc = EvaluateNode(object, &node->children[i], result);
            if (rc != CALC_OK) {
                return rc;
            }
        }
        return CALC_OK;
    case CALC_NODE_ADD:
    case CALC_NODE_SUBTRACT:
    case CALC_NODE_MULTIPLY:
    case CALC_NODE_DIVIDE:
    case CALC_NODE_POWER:
        return EvaluateBinary(object, node, result);
    case CALC_NODE_NEGATE:
        rc = EvaluateNode(object, node->children, result);
        if (rc == CALC_OK) {
            *result = -*result;
        }
        return rc;
    case CALC_NODE_VALUE:
        *result = node->value;
        return CALC_OK;
    // The variable is read through its pointer at each evaluation, so a changed value counts
    // without parsing again.
    case CALC_NODE_VARIABLE:
        *result = *node->storage;
        return CALC_OK;
    case CALC_NODE_ASSIGN:
        // The variable changes only if the right side succeeds, and the assignment itself has the
        // assigned value.
        rc = EvaluateNode(object, node->children, result);
        if (rc == CALC_OK) {
            *node->storage = *result;
        }
        return rc;
    case CALC_NODE_FUNCTION:
        // A handler receives its arguments as unevaluated nodes and can evaluate the ones it wants
        // through CalcEvaluateNode.
        if (node->handler) {
            return node->handler(object, node->children, node->childCount, node->refs, node->refCount, result);
        }
        return EvaluateBuiltin(object, node, result);
    default:
        return CALC_ERROR_UNKNOWN;
    }
}

} // namespace

// A null result is allowed, for expressions run only for their assignments. The caller's value is
// not cleared first, so it survives an expression that writes no result.
CALC_ERROR CalcEvaluate(CALC_OBJECT *object, double *result)
{
    if (!object) {
        return CALC_ERROR_NULL_POINTER;
    }
    if (object->parsedBad || !object->parsedGood || !object->root) {
        return CALC_ERROR_NOT_PARSED;
    }
    double scratch = 0.0;
    return EvaluateNode(object, object->root, result ? result : &scratch);
}

// Entry for function handlers. The nodes tick the same countdown as the rest of the walk. The
// index is not checked and must be below the child count given to the handler.
CALC_ERROR CalcEvaluateNode(CALC_OBJECT *object, CALC_NODE *args, int32_t index, double *result)
{
    if (!object || !args || !result) {
        return CALC_ERROR_NULL_POINTER;
    }
    return EvaluateNode(object, &args[index], result);
}

void CalcSetBreakCount(CALC_OBJECT *object, int32_t count)
{
    if (!object) {
        return;
    }
    if (count < 0) {
        // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow.
        count = count == INT32_MIN ? INT32_MAX : -count;
    }
    object->breakCount = count;
    // A smaller count takes effect at once: with 500 nodes left and a new count of 10, the
    // countdown drops to 10. A larger one applies from the next reset.
    if (object->breakCountdown > count) {
        object->breakCountdown = count;
    }
}

// Asks the breaker directly and leaves the countdown alone. Without a breaker the answer is 0,
// which means carry on.
int32_t CalcQueryBreakResult(CALC_OBJECT *object)
{
    if (!object || !object->breaker) {
        return 0;
    }
    return object->breaker(object);
}

CALC_ERROR CalcFunctionListInitBuiltins(CALC_FUNCTION_LIST *list)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    // The id stored with each name is what EvaluateBuiltin later finds in the node. On failure the
    // entries already added stay in the list.
    for (int32_t id = 1; id <= FN_COUNT; id++) {
        const BuiltinSpec &spec = BUILTINS[id - 1];
        CALC_ERROR rc =
            CalcFunctionListAddBuiltin(list, spec.name, id, spec.minArgs, spec.maxArgs, spec.minRefs, spec.maxRefs);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    return CALC_OK;
}

CALC_ERROR CalcValueListInitConstants(CALC_VALUE_LIST *list)
{
    if (!list) {
        return CALC_ERROR_NULL_POINTER;
    }
    // Stops at the first constant that cannot be added; those before it remain.
    for (const ConstantSpec &constant : CONSTANTS) {
        CALC_ERROR rc = CalcValueListAdd(list, constant.name, constant.value);
        if (rc != CALC_OK) {
            return rc;
        }
    }
    return CALC_OK;
}
