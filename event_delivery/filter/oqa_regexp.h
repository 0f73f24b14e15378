/* Classic regular expressions: alternatives with "|", pieces with "*", "+"
 * and "?", atoms "(...)", ".", "^", "$", bracket sets "[...]" / "[^...]"
 * with ranges, "\c" for a literal c, and any other character literally.
 * There are no character classes, counted repetitions or back-references.
 * Matching is unanchored (use "^" and "$"), greedy with backtracking; the
 * first alternative that leads to a match wins.
 *
 * A compiled expression is one block (release it with free()). Compilation
 * and matching keep their working state per call, so one compiled
 * expression may be matched from several threads at once.
 *
 * Errors are silent unless regErrHandlerFunc is set: it then receives the
 * error text of every failed compile ("unmatched ()", "junk on end", ...) or
 * match ("corrupted program", ...). A match error counts as no match.
 */
#ifndef OQA_REGEXP_H
#define OQA_REGEXP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The whole match and up to 9 groups. */
#define OQA_NSUBEXP 10
/* First byte of every valid program. */
#define OQA_REGEXP_MAGIC 0234
/* A program of this many bytes or more is refused ("regexp too big"). */
#define OQA_REGEXP_MAX_PROGRAM 32767L

typedef struct oqa_regexp {
  char regstart;   /* fixed first character of every match, or 0 */
  char reganch;    /* 1 when the expression is anchored by "^" */
  char* regmust;   /* literal every match contains (inside program), or null */
  int regmlen;     /* its length */
  char program[1]; /* node program; first byte OQA_REGEXP_MAGIC */
} oqa_regexp;

typedef void (*oqa_regerr_fn)(const char* message);
/* Process-wide error hook; null (the default) keeps errors silent. Set it
 * before threads compile or match. */
extern oqa_regerr_fn regErrHandlerFunc;

/* Compiles `pattern`; null on an error (reported to the hook). */
oqa_regexp* oqa_regcomp(const char* pattern);
/* 1 when the expression matches somewhere in `text`, else 0 (also on a
 * match error). `prog` is only read. */
int oqa_regexec(const oqa_regexp* prog, const char* text);
/* As oqa_regexec; fills startp/endp (each OQA_NSUBEXP entries; unmatched
 * groups are null) when the arrays are given. */
int oqa_regexec_r(const oqa_regexp* prog, const char* text, const char** startp, const char** endp);

#ifdef __cplusplus
}
#endif

#endif
