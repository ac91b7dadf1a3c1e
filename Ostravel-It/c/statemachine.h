// A small generic state machine: named states, each with an ordered list of
// transitions; a transition has a condition, an action, a target state and
// inputs whose values are handed to the condition. A step moves along the
// first transition of the current state whose condition fires.
//
// Every object is reference counted: Create gives 1, CreateReference adds
// one, Destroy drops one and frees at zero. A machine holds its current and
// final states, a state its transitions, a transition its target and inputs;
// a cycle of states through transitions lives until its owner breaks it.
// Nothing locks: a machine is used by one thread at a time.
#ifndef OSTRAVEL_STATEMACHINE_H
#define OSTRAVEL_STATEMACHINE_H

#include "array.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "strutil.h"

typedef struct _STATE_MACHINE STATE_MACHINE;
typedef struct _STATE_MACHINE_STATE STATE_MACHINE_STATE;
typedef struct _STATE_MACHINE_TRANSITION STATE_MACHINE_TRANSITION;
typedef struct _STATE_MACHINE_INPUT STATE_MACHINE_INPUT;

// Called with the user data or input value when its state or input is freed.
typedef void (*FNSTATEMACHINERELEASE)(void *data);
// Sets *fired when the transition should be taken. inputValues holds the
// values (void *) of the transition's inputs in the order they were added.
typedef RC (*FNSTATEMACHINECONDITION)(void *stateUserData, const DYNAMIC_ARRAY32 *inputValues, bool *fired);
// Runs when a transition is taken; target is null after a condition that
// failed but still reported fired. A non-zero result keeps the current state.
typedef RC (*FNSTATEMACHINEACTION)(void *stateUserData, STATE_MACHINE_STATE *target);

// Machine; the log source (may be null) is retained and receives the
// "No transition from state" message.
RC StateMachineCreate(STATE_MACHINE **machine, HLOGSRC log);
RC StateMachineDestroy(STATE_MACHINE *machine);
// Both release the previous state and retain the new one (null allowed).
RC StateMachineSetCurrentState(STATE_MACHINE *machine, STATE_MACHINE_STATE *state);
RC StateMachineSetFinalState(STATE_MACHINE *machine, STATE_MACHINE_STATE *state);
// The current state, borrowed.
RC StateMachineQueryCurrentState(STATE_MACHINE *machine, STATE_MACHINE_STATE **state);
// One step; nothing when the current state is the final state.
RC StateMachineStep(STATE_MACHINE *machine);

// State; the name is retained, release (may be null) receives userData at the end.
RC StateMachineStateCreate(STATE_MACHINE_STATE **state, void *userData, FNSTATEMACHINERELEASE release,
                           HSTRING name);
RC StateMachineStateCreateReference(STATE_MACHINE_STATE **out, STATE_MACHINE_STATE *state);
RC StateMachineStateDestroy(STATE_MACHINE_STATE *state);
// Appends the transition and retains it; the caller keeps its own reference.
RC StateMachineStateAddTransition(STATE_MACHINE_STATE *state, STATE_MACHINE_TRANSITION *transition);
// The state's name, borrowed.
RC StateMachineStateQueryName(STATE_MACHINE_STATE *state, HSTRING *name);

// Transition; the target (may be null) and the name are retained.
RC StateMachineTransitionCreate(STATE_MACHINE_TRANSITION **transition, FNSTATEMACHINECONDITION condition,
                                FNSTATEMACHINEACTION action, STATE_MACHINE_STATE *target, HSTRING name);
RC StateMachineTransitionCreateReference(STATE_MACHINE_TRANSITION **out, STATE_MACHINE_TRANSITION *transition);
RC StateMachineTransitionDestroy(STATE_MACHINE_TRANSITION *transition);
// Appends the input and its value and retains the input; the caller keeps its own reference.
RC StateMachineTransitionAddInput(STATE_MACHINE_TRANSITION *transition, STATE_MACHINE_INPUT *input);

// Input; the name is retained, release (may be null) receives value at the end.
RC StateMachineInputCreate(STATE_MACHINE_INPUT **input, void *value, FNSTATEMACHINERELEASE release, HSTRING name);
RC StateMachineInputCreateReference(STATE_MACHINE_INPUT **out, STATE_MACHINE_INPUT *input);
RC StateMachineInputDestroy(STATE_MACHINE_INPUT *input);

#endif
