/*
 * Tests a state machine whose transitions are driven by callbacks. A step tries the current
 * state's transitions in the order they were added, asks each condition whether it fires, and lets
 * the action of the one that fires accept or refuse the move. The wrapper class builds the states
 * and transitions; it gives each transition one input that scripts the condition's answer, and
 * each state user data that points to a shared journal. The tests then compare the journal, the
 * current state and the recorded log messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logrecorder.h"
#include "statemachine.h"

namespace {

// What the callbacks of one state saw; every state's user data points here.
struct Journal {
    std::vector<std::string> events;
    int released = 0;
};

struct StateData {
    Journal *journal;
    std::string name;
};

struct Behaviour {
    bool fire;
    RC conditionRc;
    RC actionRc;
};

std::string NameOf(STATE_MACHINE_STATE *state)
{
    // Null becomes "none", which is how the journal shows an action that was called without a
    // target.
    if (!state) return "none";
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, StateMachineStateQueryName(state, &name));
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(name, &text));
    return text ? text : "";
}

// The condition reads its behaviour from the transition's first input.
RC Condition(void *userData, const DYNAMIC_ARRAY32 *inputs, bool *fired)
{
    StateData *state = (StateData *)userData;
    // The array holds pointers to the inputs' data, hence the double pointer. Entry 0 exists
    // because Transition adds exactly one input to each transition.
    const Behaviour *behaviour = ((const Behaviour **)inputs->data)[0];
    state->journal->events.push_back("condition in " + state->name);
    *fired = behaviour->fire;
    // The fired flag and the code are independent, so a condition can fire and fail in the same
    // call.
    return behaviour->conditionRc;
}

// The user data is that of the state being left, so its name, not the target's, decides whether
// the action refuses.
RC Action(void *userData, STATE_MACHINE_STATE *target)
{
    StateData *state = (StateData *)userData;
    state->journal->events.push_back("action to " + NameOf(target));
    // the actions of a state named "Refusing" fail
    return state->name == "Refusing" ? RC_CANCELED : RC_SUCCESS;
}

// Writes to the journal before freeing the data, so the journal has to outlive the states.
void Release(void *data)
{
    StateData *state = (StateData *)data;
    state->journal->released++;
    delete state;
}

void ReleaseBehaviour(void *data)
{
    delete (Behaviour *)data;
}

class Machine {
public:
    Machine() { EXPECT_EQ(RC_SUCCESS, StateMachineCreate(&machine, recorder.source)); }
    // The destructor body runs before the members are destroyed, so the recorder's log source and
    // the journal still exist while the machine and the states are released.
    ~Machine()
    {
        EXPECT_EQ(RC_SUCCESS, StateMachineDestroy(machine));
        for (STATE_MACHINE_STATE *state : states) EXPECT_EQ(RC_SUCCESS, StateMachineStateDestroy(state));
    }

    STATE_MACHINE_STATE *State(const char *name)
    {
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        STATE_MACHINE_STATE *state = nullptr;
        EXPECT_EQ(RC_SUCCESS, StateMachineStateCreate(&state, new StateData{&journal, name}, Release, text));
        // The state keeps the name for itself: NameOf still reads it after this release.
        StringDestroy(text);
        states.push_back(state);
        return state;
    }

    // Joins two states by a new transition with one input, which owns a heap copy of the behaviour
    // and frees it through ReleaseBehaviour.
    void Transition(STATE_MACHINE_STATE *from, STATE_MACHINE_STATE *to, Behaviour behaviour)
    {
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "t"));
        STATE_MACHINE_TRANSITION *transition = nullptr;
        EXPECT_EQ(RC_SUCCESS, StateMachineTransitionCreate(&transition, Condition, Action, to, name));
        STATE_MACHINE_INPUT *input = nullptr;
        EXPECT_EQ(RC_SUCCESS, StateMachineInputCreate(&input, new Behaviour(behaviour), ReleaseBehaviour, name));
        EXPECT_EQ(RC_SUCCESS, StateMachineTransitionAddInput(transition, input));
        EXPECT_EQ(RC_SUCCESS, StateMachineStateAddTransition(from, transition));
        // The transition holds the input and the state holds the transition by now, so the local
        // references are given up and both objects go when their holders do.
        EXPECT_EQ(RC_SUCCESS, StateMachineInputDestroy(input));
        EXPECT_EQ(RC_SUCCESS, StateMachineTransitionDestroy(transition));
        StringDestroy(name);
    }

    std::string Current()
    {
        STATE_MACHINE_STATE *state = nullptr;
        EXPECT_EQ(RC_SUCCESS, StateMachineQueryCurrentState(machine, &state));
        return NameOf(state);
    }

    LogRecorder recorder;
    Journal journal;
    STATE_MACHINE *machine = nullptr;
    std::vector<STATE_MACHINE_STATE *> states;
};

TEST(StateMachine, StepsAlongTheFirstTransitionThatFiresUntilTheFinalState)
{
    Machine m;
    STATE_MACHINE_STATE *start = m.State("Start");
    STATE_MACHINE_STATE *middle = m.State("Middle");
    STATE_MACHINE_STATE *end = m.State("End");
    STATE_MACHINE_STATE *never = m.State("Never");
    m.Transition(start, never, {false, RC_SUCCESS, RC_SUCCESS});
    m.Transition(start, middle, {true, RC_SUCCESS, RC_SUCCESS});
    m.Transition(start, never, {true, RC_SUCCESS, RC_SUCCESS});  // fires too, but comes later
    m.Transition(middle, end, {true, RC_SUCCESS, RC_SUCCESS});
    ASSERT_EQ(RC_SUCCESS, StateMachineSetCurrentState(m.machine, start));
    ASSERT_EQ(RC_SUCCESS, StateMachineSetFinalState(m.machine, end));

    // Start is asked twice: its first transition does not fire and its second does, so the third
    // is not asked at all. This gives two condition entries before the action to Middle.
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(m.machine));
    EXPECT_EQ("Middle", m.Current());
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(m.machine));
    EXPECT_EQ("End", m.Current());
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(m.machine));  // at the final state nothing happens
    EXPECT_EQ((std::vector<std::string>{"condition in Start", "condition in Start", "action to Middle",
                                        "condition in Middle", "action to End"}),
              m.journal.events);
    EXPECT_TRUE(m.recorder.messages.empty());
}

TEST(StateMachine, NoTransitionIsLoggedWithTheStateName)
{
    Machine m;
    STATE_MACHINE_STATE *idle = m.State("Caf\xc3\xa9");
    STATE_MACHINE_STATE *end = m.State("End");
    m.Transition(idle, end, {false, RC_SUCCESS, RC_SUCCESS});
    ASSERT_EQ(RC_SUCCESS, StateMachineSetCurrentState(m.machine, idle));
    ASSERT_EQ(RC_SUCCESS, StateMachineSetFinalState(m.machine, end));
    // A state with no way out is no error for the caller: the step succeeds, the state stays, and
    // only the log tells of it.
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(m.machine));
    EXPECT_EQ("Caf\xc3\xa9", m.Current());
    ASSERT_EQ(1u, m.recorder.messages.size());
    const LoggedMessage &message = m.recorder.messages[0];
    EXPECT_EQ("No transition from state 'Caf\xe9'", message.text);  // the name in ISO-8859-1
    EXPECT_EQ("STA", message.module);
    EXPECT_EQ(1000, message.code);
    EXPECT_EQ(SEVERITY_FATAL, message.severity);
    EXPECT_FALSE(message.hasPosition);

    // a state without any transition
    STATE_MACHINE_STATE *bare = m.State("Bare");
    ASSERT_EQ(RC_SUCCESS, StateMachineSetCurrentState(m.machine, bare));
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(m.machine));
    EXPECT_EQ("No transition from state 'Bare'", m.recorder.Texts().back());
}

TEST(StateMachine, FailingCallbacksKeepTheCurrentState)
{
    struct Case {
        const char *name;
        Behaviour behaviour;
        RC rc;
        const char *lastEvent;
        size_t logged;
    };
    const Case cases[] = {
        // a failed condition that fired: the action hears of it without a target
        {"Start", {true, RC_INVALID_FORMAT, RC_SUCCESS}, RC_SUCCESS, "action to none", 0},
        // a failed condition that did not fire ends the visit: the later transition is not tried
        {"Start", {false, RC_INVALID_FORMAT, RC_SUCCESS}, RC_SUCCESS, "condition in Start", 1},
        // an action that refuses keeps the state and its code is the step's
        {"Refusing", {true, RC_SUCCESS, RC_SUCCESS}, RC_CANCELED, "action to End", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        STATE_MACHINE_STATE *start = m.State(c.name);
        STATE_MACHINE_STATE *end = m.State("End");
        m.Transition(start, end, c.behaviour);
        // This transition would fire if it were tried. Since the last event and the state stay as
        // listed, no case goes on to it after the first one failed or refused.
        m.Transition(start, end, {true, RC_SUCCESS, RC_SUCCESS});
        ASSERT_EQ(RC_SUCCESS, StateMachineSetCurrentState(m.machine, start));
        ASSERT_EQ(RC_SUCCESS, StateMachineSetFinalState(m.machine, end));
        EXPECT_EQ(c.rc, StateMachineStep(m.machine));
        EXPECT_EQ(c.name, m.Current());
        EXPECT_EQ(c.lastEvent, m.journal.events.back());
        EXPECT_EQ(c.logged, m.recorder.messages.size());
    }
}

TEST(StateMachine, ReleasingTheMachineReleasesStatesTransitionsAndInputs)
{
    int releasedBefore = 0;
    {
        Machine m;
        STATE_MACHINE_STATE *start = m.State("Start");
        STATE_MACHINE_STATE *end = m.State("End");
        m.Transition(start, end, {true, RC_SUCCESS, RC_SUCCESS});
        ASSERT_EQ(RC_SUCCESS, StateMachineSetCurrentState(m.machine, start));
        ASSERT_EQ(RC_SUCCESS, StateMachineSetFinalState(m.machine, end));
        // the machine and the transition keep the states alive after the test lets go
        for (STATE_MACHINE_STATE *state : m.states) EXPECT_EQ(RC_SUCCESS, StateMachineStateDestroy(state));
        // Cleared so that the destructor does not release the same references a second time.
        m.states.clear();
        // Read while the machine still exists and checked after the block: the test has let go of
        // both states, yet neither may have been released at this point.
        releasedBefore = m.journal.released;
        EXPECT_EQ(RC_SUCCESS, StateMachineDestroy(m.machine));
        // Start and End are the two.
        EXPECT_EQ(2, m.journal.released);
        EXPECT_EQ(RC_SUCCESS, StateMachineCreate(&m.machine, nullptr));  // for the fixture to release
    }
    EXPECT_EQ(0, releasedBefore);

    EXPECT_EQ(RC_INVALID_PARAMETER, StateMachineStep(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StateMachineStateAddTransition(nullptr, nullptr));
    STATE_MACHINE *machine = nullptr;
    ASSERT_EQ(RC_SUCCESS, StateMachineCreate(&machine, nullptr));
    EXPECT_EQ(RC_SUCCESS, StateMachineStep(machine));  // no states: current is final
    EXPECT_EQ(RC_SUCCESS, StateMachineDestroy(machine));
}

} // namespace
