// An expression object with the built-in functions, the constants and a
// variable list, as the grammar-expression object sets it up.
#ifndef BYTELOUPE_TESTS_CALCFIXTURE_H
#define BYTELOUPE_TESTS_CALCFIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "expreval.h"

struct Calc {
    CALC_FUNCTION_LIST *functions = nullptr;
    CALC_VALUE_LIST *variables = nullptr;
    CALC_VALUE_LIST *constants = nullptr;
    CALC_OBJECT *object = nullptr;

    explicit Calc(bool withVariables = true, bool withFunctions = true, FNCALCBREAK breaker = nullptr,
                  void *userData = nullptr)
    {
        EXPECT_EQ(CALC_OK, CalcValueListCreate(&constants));
        EXPECT_EQ(CALC_OK, CalcValueListInitConstants(constants));
        if (withFunctions) {
            EXPECT_EQ(CALC_OK, CalcFunctionListCreate(&functions));
            EXPECT_EQ(CALC_OK, CalcFunctionListInitBuiltins(functions));
        }
        if (withVariables) {
            EXPECT_EQ(CALC_OK, CalcValueListCreate(&variables));
        }
        EXPECT_EQ(CALC_OK, CalcCreate(&object, functions, variables, constants, breaker, userData));
    }
    ~Calc()
    {
        CalcDestroy(object);
        CalcValueListDestroy(variables);
        CalcValueListDestroy(constants);
        CalcFunctionListDestroy(functions);
    }
    Calc(const Calc &) = delete;
    Calc &operator=(const Calc &) = delete;

    CALC_ERROR Parse(const std::string &text) { return CalcParse(object, text.c_str()); }

    // Parses anew and evaluates; the code of whichever step failed.
    CALC_ERROR Run(const std::string &text, double *value)
    {
        CalcClear(object);
        CALC_ERROR rc = Parse(text);
        return rc != CALC_OK ? rc : CalcEvaluate(object, value);
    }

    double Variable(const char *name)
    {
        double value = -12345.0;
        EXPECT_EQ(CALC_OK, CalcValueListGet(variables, name, &value)) << name;
        return value;
    }
};

#endif
