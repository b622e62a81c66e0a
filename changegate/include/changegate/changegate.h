/* The change admission library: the admission lock, the admission generation
 * and the admission of automatic changes at the moment of their write.
 *
 * A plain C interface so that the library and the program never share a
 * runtime: nothing allocated on one side is freed on the other, no exception
 * crosses it, and every program callable is only called, never kept beyond the
 * call that received it (the three registered answers excepted).
 *
 * The library exports one symbol, changegate_open, which hands out the table of
 * operations below. Its state (lock free, generation 0, no answers registered)
 * is created when it is loaded and lives until the process ends. */
#ifndef CHANGEGATE_CHANGEGATE_H
#define CHANGEGATE_CHANGEGATE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define CHANGEGATE_EXPORT __declspec(dllexport)
#else
#define CHANGEGATE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CHANGEGATE_ABI_VERSION 1u
#define CHANGEGATE_ENTRY_POINT "changegate_open"

/* An expected generation that never matches: the caller has none. The counter
 * is 64 bits wide and advances by one per policy change, so it never gets there. */
#define CHANGEGATE_NO_GENERATION UINT64_MAX

/* One of the program's answers. Returns 1 for yes, 0 for no, and a negative
 * value when the program could not answer (its code failed). */
typedef int (*changegate_answer_fn)(void* context);

/* The caller's own check: true admits. */
typedef bool (*changegate_check_fn)(void* context);

/* An admitted action (or a wrapped setter). Its result, and any failure, go
 * into memory that the caller owns and reaches through `context`. */
typedef void (*changegate_action_fn)(void* context);

/* The answers the program registers. */
typedef enum changegate_answer_id {
  CHANGEGATE_ANSWER_IS_CLOSING = 0,             /* is the application quitting */
  CHANGEGATE_ANSWER_AUTO_MUTATIONS_ALLOWED = 1, /* may the system change this PC without a click */
  CHANGEGATE_ANSWER_SERVICE_ACTIVE = 2          /* is the service switched on */
} changegate_answer_id;

/* Answers of `automatic` and `new_mutations_allowed`. Zero and one are the
 * answer; a negative value means the call failed: nothing was admitted. */
enum {
  CHANGEGATE_REFUSED = 0,
  CHANGEGATE_ADMITTED = 1,
  CHANGEGATE_E_NO_IS_CLOSING = -1,                /* is_closing is not registered */
  CHANGEGATE_E_NO_AUTO_MUTATIONS_ALLOWED = -2,    /* the mode answer is not registered */
  CHANGEGATE_E_NO_SERVICE_ACTIVE = -3,            /* service_active is not registered */
  CHANGEGATE_E_IS_CLOSING_FAILED = -4,            /* is_closing could not answer */
  CHANGEGATE_E_AUTO_MUTATIONS_ALLOWED_FAILED = -5 /* the mode answer could not answer */
};

typedef struct changegate_api {
  uint32_t abi_version; /* CHANGEGATE_ABI_VERSION */
  uint32_t struct_size; /* sizeof(changegate_api) of the library */

  /* The admission lock LOCK: re-entrant; another thread waits without limit. */
  void (*lock)(void);
  bool (*try_lock)(void);
  void (*unlock)(void);

  /* The current generation, read under LOCK. */
  uint64_t (*generation)(void);
  /* Advances the generation by one under LOCK and returns the new value. */
  uint64_t (*invalidate)(void);
  /* Takes LOCK, advances the generation, calls setter(context) under LOCK and
   * releases LOCK. */
  void (*policy_change)(changegate_action_fn setter, void* context);

  /* Under LOCK: when `expected` equals the generation and permitted() answers
   * true, calls action() and answers true; otherwise answers false without
   * calling action (and without calling permitted when the generation moved).
   * A null permitted or action is refused. */
  bool (*execute)(uint64_t expected, changegate_check_fn permitted, void* permitted_context,
                  changegate_action_fn action, void* action_context);

  /* `execute` behind the gates: not closing, service on, the mode admits
   * automatic changes, then permitted() (null: no check of the caller's own).
   * Answers CHANGEGATE_ADMITTED, CHANGEGATE_REFUSED or a negative failure. A
   * missing mode answer fails before LOCK is taken. */
  int (*automatic)(uint64_t expected, changegate_action_fn action, void* action_context,
                   changegate_check_fn permitted, void* permitted_context);

  /* The service switch: 1 on, 0 off (or its answer failed),
   * CHANGEGATE_E_NO_SERVICE_ACTIVE when it is not registered. */
  int (*new_mutations_allowed)(void);

  /* Registers one of the program's answers; a null `answer` removes it. The
   * library calls it, with `context`, each time it needs that answer. */
  void (*set_answer)(changegate_answer_id which, changegate_answer_fn answer, void* context);
} changegate_api;

/* The one entry point: the table of operations, or null when the library does
 * not speak `abi_version`. Every call answers the same table and state. */
CHANGEGATE_EXPORT const changegate_api* changegate_open(uint32_t abi_version);

typedef const changegate_api* (*changegate_open_fn)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif /* CHANGEGATE_CHANGEGATE_H */
