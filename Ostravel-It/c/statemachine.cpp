// The generic state machine.
#include "statemachine.h"

#include "sem.h"
#include "trace.h"

// Runs a graph of states one transition at a time. A caller builds inputs, transitions and states,
// links them with the Add functions, sets a current and a final state on a machine, then calls
// StateMachineStep repeatedly. A step asks the current state's transitions in the order they were
// added, runs the action of the one that fires, and puts its target into the machine's current
// slot. Objects are shared through plain reference counts, so releasing a machine can run down
// through states, transitions and inputs, calling the owners' release callbacks on the way.
static const char TRACE_MODULE[] = "Ostravel-It/c/statemachine";

// The two state slots each hold their own reference, so one state may sit in both at once. A new
// machine has both empty.
struct _STATE_MACHINE {
    int32 refCount;
    HLOGSRC log;
    STATE_MACHINE_STATE *current;
    STATE_MACHINE_STATE *final;
};

// The order of transitions is their priority in a step. userData goes to each condition and action
// run from this state, and to release when the state is freed.
struct _STATE_MACHINE_STATE {
    int32 refCount;
    HSTRING name;
    void *userData;
    FNSTATEMACHINERELEASE release;
    DYNAMIC_ARRAY32 transitions;  // STATE_MACHINE_TRANSITION *, each retained
};

// condition, action and target may each be null. A null condition never fires, and a null action
// counts as one that succeeded.
struct _STATE_MACHINE_TRANSITION {
    int32 refCount;
    HSTRING name;
    FNSTATEMACHINECONDITION condition;
    FNSTATEMACHINEACTION action;
    STATE_MACHINE_STATE *target;  // retained
    DYNAMIC_ARRAY32 inputs;       // STATE_MACHINE_INPUT *, each retained
    DYNAMIC_ARRAY32 inputValues;  // void *, the inputs' values in the same order
};

// An input may be shared by several transitions. Its value is set at creation and not changed
// afterwards, so the copies in the transitions' inputValues stay equal to it.
struct _STATE_MACHINE_INPUT {
    int32 refCount;
    HSTRING name;
    void *value;
    FNSTATEMACHINERELEASE release;
};

// Appends one pointer to an array of pointers.
static RC AppendPointer(DYNAMIC_ARRAY32 *array, void *pointer) {
    // The count grows only after room is secured, so a failure leaves the array as it was. The
    // reference for the stored pointer is not taken here; the caller counts it.
    RC rc = DynamicArrayEnsure32(array, array->count + 1);
    if (rc != RC_SUCCESS) return rc;
    ((void **)array->data)[array->count++] = pointer;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Machine

RC StateMachineCreate(STATE_MACHINE **machine, HLOGSRC log) {
    if (!machine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    STATE_MACHINE *created = (STATE_MACHINE *)MemoryAllocZeroed(sizeof(STATE_MACHINE));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // Without a log the field stays null from the zeroed allocation, and StateMachineDestroy then
    // skips it.
    if (log) {
        RC rc = LogSrcCreateReference(&created->log, log);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            MemoryFree(created);
            return rc;
        }
    }
    created->refCount = 1;
    *machine = created;
    return RC_SUCCESS;
}

RC StateMachineDestroy(STATE_MACHINE *machine) {
    if (!machine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Only the call that drops the last reference goes on to the clean-up; earlier ones end here.
    if (--machine->refCount > 0) return RC_SUCCESS;
    // A failed release is reported and the clean-up goes on; the first
    // failure is returned.
    RC result = RC_SUCCESS;
    if (machine->current) {
        RC rc = StateMachineStateDestroy(machine->current);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("machine->current", "StateMachineStateDestroy");
            result = rc;
        }
    }
    if (machine->final) {
        RC rc = StateMachineStateDestroy(machine->final);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("machine->final", "StateMachineStateDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    if (machine->log) {
        RC rc = LogSrcDestroy(machine->log);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("machine->log", "LogSrcDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    MemoryFree(machine);
    return result;
}

// Retains the new state, then releases the one in the slot.
static RC ReplaceState(STATE_MACHINE_STATE **slot, STATE_MACHINE_STATE *state) {
    // Retaining comes first because state may be the very one in the slot. With a count of 1 it
    // goes to 2 and back to 1; releasing first would take it to 0 and free it before it was stored
    // again.
    STATE_MACHINE_STATE *retained = nullptr;
    if (state) {
        RC rc = StateMachineStateCreateReference(&retained, state);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    // The slot already holds the new state when the old one is released, so it never points to a
    // freed state. It also means that a failing release is returned although the change has taken
    // place.
    STATE_MACHINE_STATE *previous = *slot;
    *slot = retained;
    if (previous) {
        RC rc = StateMachineStateDestroy(previous);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// A null state empties the slot. StateMachineStep then answers RC_INVALID_CONTEXT, unless the
// final slot is empty too.
RC StateMachineSetCurrentState(STATE_MACHINE *machine, STATE_MACHINE_STATE *state) {
    if (!machine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ReplaceState(&machine->current, state);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The final state is recognised by its pointer, not by its name, so it must be the same object
// that the transitions lead to.
RC StateMachineSetFinalState(STATE_MACHINE *machine, STATE_MACHINE_STATE *state) {
    if (!machine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ReplaceState(&machine->final, state);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Gives null when no current state is set. The pointer stays good only while the machine or
// another holder keeps a reference, and a later step may drop the machine's.
RC StateMachineQueryCurrentState(STATE_MACHINE *machine, STATE_MACHINE_STATE **state) {
    if (!machine || !state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *state = machine->current;
    return RC_SUCCESS;
}

// Logs that no transition of the state fired; gives the log's answer.
static RC ReportNoTransition(STATE_MACHINE *machine, STATE_MACHINE_STATE *state) {
    // A state without a name is logged with an empty one: the precision of 0 makes %.*s print
    // nothing.
    const char *name = "";
    size_t length = 0;
    if (state->name) {
        RC rc = StringQueryCodepageString(state->name, STRING_ENCODING_LATIN1, &name, &length);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (!name) length = 0;
    }
    // The log's result becomes the result of the step. If it is RC_SUCCESS, the step succeeds
    // without having moved, so a caller that loops until the final state must not rely on the
    // return code alone to notice a standstill.
    RC rc = LogSrcMessage(machine->log, 0, nullptr, "STA", 1000, SEVERITY_FATAL, "No transition from state '%.*s'",
                          (int)length, name ? name : "");
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC StateMachineStep(STATE_MACHINE *machine) {
    if (!machine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // This test precedes the null check, so a machine with neither slot set succeeds and does
    // nothing, while one with only a final state fails below.
    if (machine->current == machine->final) return RC_SUCCESS;
    STATE_MACHINE_STATE *state = machine->current;
    if (!state) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }

    STATE_MACHINE_TRANSITION **transitions = (STATE_MACHINE_TRANSITION **)state->transitions.data;
    for (int32 i = 0; i < state->transitions.count; i++) {
        STATE_MACHINE_TRANSITION *transition = transitions[i];
        // Reset for each transition, so a condition that leaves it untouched counts as not fired.
        // A missing condition does the same and its transition is passed over.
        bool fired = false;
        RC rc = transition->condition
                    ? transition->condition(state->userData, &transition->inputValues, &fired)
                    : RC_SUCCESS;
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // A failed condition that did not fire ends the search. Later transitions are not
            // asked, and the step finishes through ReportNoTransition, so its code is reported but
            // not returned.
            if (!fired) break;
            // A condition that failed yet fired: the action hears of it
            // without a target, and the machine stays where it is.
            RC actionRc = transition->action ? transition->action(state->userData, nullptr) : RC_SUCCESS;
            if (actionRc != RC_SUCCESS) REPORT_RC(actionRc);
            // The action's result stands for the step here; with no action, or one that succeeds,
            // the failed condition yields RC_SUCCESS.
            return actionRc;
        }
        if (!fired) continue;
        // The action runs before the switch, so StateMachineQueryCurrentState still gives the old
        // state during it, and a failure leaves the machine there.
        RC actionRc = transition->action ? transition->action(state->userData, transition->target) : RC_SUCCESS;
        if (actionRc != RC_SUCCESS) { REPORT_RC(actionRc); return actionRc; }
        // A transition without a target empties the current slot, which is the end of the road
        // unless the final slot is empty as well. Later transitions are not looked at once one has
        // fired.
        rc = ReplaceState(&machine->current, transition->target);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    return ReportNoTransition(machine, state);
}

// ---------------------------------------------------------------------------
// States

RC StateMachineStateCreate(STATE_MACHINE_STATE **state, void *userData, FNSTATEMACHINERELEASE release,
                           HSTRING name) {
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    STATE_MACHINE_STATE *created = (STATE_MACHINE_STATE *)MemoryAllocZeroed(sizeof(STATE_MACHINE_STATE));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    DynamicArrayInit32(&created->transitions, sizeof(STATE_MACHINE_TRANSITION *));
    if (name) {
        RC rc = StringCreateReference(&created->name, name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            // Nothing but the block has been acquired yet. release is not called on this path, so
            // userData stays with the caller when creation fails.
            MemoryFree(created);
            return rc;
        }
    }
    created->refCount = 1;
    created->userData = userData;
    created->release = release;
    *state = created;
    return RC_SUCCESS;
}

RC StateMachineStateCreateReference(STATE_MACHINE_STATE **out, STATE_MACHINE_STATE *state) {
    if (!out || !state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    state->refCount++;
    *out = state;
    return RC_SUCCESS;
}

// The last reference releases the transitions first, then the user data, then the name. A state
// targeted by its own transition starts with 1, gets 2 from that target, and falls back to 1 when
// the creator lets go, so the clean-up below is not reached.
RC StateMachineStateDestroy(STATE_MACHINE_STATE *state) {
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--state->refCount > 0) return RC_SUCCESS;
    RC result = RC_SUCCESS;
    STATE_MACHINE_TRANSITION **transitions = (STATE_MACHINE_TRANSITION **)state->transitions.data;
    for (int32 i = 0; i < state->transitions.count; i++) {
        RC rc = StateMachineTransitionDestroy(transitions[i]);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("state->transitions", "StateMachineTransitionDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    DynamicArrayRelease32(&state->transitions);
    // release is called even when userData is null, so the callback must accept that.
    if (state->release) state->release(state->userData);
    if (state->name) {
        RC rc = StringDestroy(state->name);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("state->name", "StringDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    MemoryFree(state);
    return result;
}

// Call order decides priority: the first added is asked first. Adding the same transition twice
// takes two slots and two references, which StateMachineStateDestroy drops one by one.
RC StateMachineStateAddTransition(STATE_MACHINE_STATE *state, STATE_MACHINE_TRANSITION *transition) {
    if (!state || !transition) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = AppendPointer(&state->transitions, transition);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Counted only once the pointer is stored, so a failed append leaves the caller's count
    // unchanged.
    transition->refCount++;
    return RC_SUCCESS;
}

// Gives null for a state created without a name.
RC StateMachineStateQueryName(STATE_MACHINE_STATE *state, HSTRING *name) {
    if (!state || !name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *name = state->name;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Transitions

RC StateMachineTransitionCreate(STATE_MACHINE_TRANSITION **transition, FNSTATEMACHINECONDITION condition,
                                FNSTATEMACHINEACTION action, STATE_MACHINE_STATE *target, HSTRING name) {
    if (!transition) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    STATE_MACHINE_TRANSITION *created =
        (STATE_MACHINE_TRANSITION *)MemoryAllocZeroed(sizeof(STATE_MACHINE_TRANSITION));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    DynamicArrayInit32(&created->inputs, sizeof(STATE_MACHINE_INPUT *));
    DynamicArrayInit32(&created->inputValues, sizeof(void *));
    if (name) {
        RC rc = StringCreateReference(&created->name, name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            MemoryFree(created);
            return rc;
        }
    }
    // The target is retained after the last step that can fail, so the error path above has no
    // reference to give back.
    if (target) target->refCount++;
    created->refCount = 1;
    created->condition = condition;
    created->action = action;
    created->target = target;
    *transition = created;
    return RC_SUCCESS;
}

RC StateMachineTransitionCreateReference(STATE_MACHINE_TRANSITION **out, STATE_MACHINE_TRANSITION *transition) {
    if (!out || !transition) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    transition->refCount++;
    *out = transition;
    return RC_SUCCESS;
}

// Releasing the target can free that state and, through it, further transitions, so one call may
// take down a whole chain.
RC StateMachineTransitionDestroy(STATE_MACHINE_TRANSITION *transition) {
    if (!transition) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--transition->refCount > 0) return RC_SUCCESS;
    RC result = RC_SUCCESS;
    if (transition->name) {
        RC rc = StringDestroy(transition->name);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("transition->name", "StringDestroy");
            result = rc;
        }
    }
    // This array only repeats pointers that belong to the inputs. Its storage goes, but the values
    // themselves are left to StateMachineInputDestroy.
    DynamicArrayRelease32(&transition->inputValues);
    STATE_MACHINE_INPUT **inputs = (STATE_MACHINE_INPUT **)transition->inputs.data;
    for (int32 i = 0; i < transition->inputs.count; i++) {
        RC rc = StateMachineInputDestroy(inputs[i]);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("transition->inputs", "StateMachineInputDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    DynamicArrayRelease32(&transition->inputs);
    if (transition->target) {
        RC rc = StateMachineStateDestroy(transition->target);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("transition->target", "StateMachineStateDestroy");
            if (result == RC_SUCCESS) result = rc;
        }
    }
    MemoryFree(transition);
    return result;
}

// Index i means the same input in both arrays: after adding two inputs both counts are 2, and
// inputValues entry 1 is the value of the second. Conditions rely on this order to tell their
// values apart.
RC StateMachineTransitionAddInput(STATE_MACHINE_TRANSITION *transition, STATE_MACHINE_INPUT *input) {
    if (!transition || !input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Room in both arrays first, so that a failure leaves them in step.
    RC rc = DynamicArrayEnsure32(&transition->inputValues, transition->inputValues.count + 1);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure32(&transition->inputs, transition->inputs.count + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ((void **)transition->inputValues.data)[transition->inputValues.count++] = input->value;
    ((STATE_MACHINE_INPUT **)transition->inputs.data)[transition->inputs.count++] = input;
    // This reference keeps the input, and with it the value handed to the condition, alive as long
    // as the transition.
    input->refCount++;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Inputs

RC StateMachineInputCreate(STATE_MACHINE_INPUT **input, void *value, FNSTATEMACHINERELEASE release, HSTRING name) {
    if (!input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    STATE_MACHINE_INPUT *created = (STATE_MACHINE_INPUT *)MemoryAllocZeroed(sizeof(STATE_MACHINE_INPUT));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    if (name) {
        RC rc = StringCreateReference(&created->name, name);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            MemoryFree(created);
            return rc;
        }
    }
    created->refCount = 1;
    created->value = value;
    created->release = release;
    *input = created;
    return RC_SUCCESS;
}

RC StateMachineInputCreateReference(STATE_MACHINE_INPUT **out, STATE_MACHINE_INPUT *input) {
    if (!out || !input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    input->refCount++;
    *out = input;
    return RC_SUCCESS;
}

// The value is released once, by the last holder. An input created (1) and added to two
// transitions (3) survives the creator's call (2) and the first transition's end (1), and is freed
// with the second (0).
RC StateMachineInputDestroy(STATE_MACHINE_INPUT *input) {
    if (!input) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--input->refCount > 0) return RC_SUCCESS;
    RC result = RC_SUCCESS;
    if (input->release) input->release(input->value);
    if (input->name) {
        RC rc = StringDestroy(input->name);
        if (rc != RC_SUCCESS) {
            REPORT_DESTROY("input->name", "StringDestroy");
            result = rc;
        }
    }
    MemoryFree(input);
    return result;
}
