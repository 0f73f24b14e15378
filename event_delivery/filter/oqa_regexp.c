/* Classic regular expressions compiled to a small node program.
 *
 * A program is a sequence of nodes: one opcode byte, a 16-bit offset to the
 * next node (big-endian, 0 = none; BACK nodes point backwards) and, for some
 * opcodes, a zero-terminated operand. Compilation runs twice over the
 * pattern: the first pass only counts the bytes so that the program fits in
 * one block, the second emits it.
 *
 * All working state of a compile or a match lives in a record on the
 * caller's stack, so concurrent matches on one program do not interfere.
 */
#include "oqa_regexp.h"

#include <stdlib.h>
#include <string.h>

oqa_regerr_fn regErrHandlerFunc = NULL;

/* Error texts handed to the hook. */
#define RX_ERR_UNMATCHED_PAREN "unmatched ()"
#define RX_ERR_JUNK "junk on end"
#define RX_ERR_TOO_MANY_PARENS "too many ()"
#define RX_ERR_EMPTY_OPERAND "*+ operand could be empty"
#define RX_ERR_NESTED "nested *?+"
#define RX_ERR_FOLLOWS_NOTHING "?+* follows nothing"
#define RX_ERR_TRAILING_BACKSLASH "trailing \\"
#define RX_ERR_BAD_RANGE "invalid [] range"
#define RX_ERR_UNMATCHED_BRACKET "unmatched []"
#define RX_ERR_TOO_BIG "regexp too big"
#define RX_ERR_NO_SPACE "out of space"
#define RX_ERR_URP "internal urp"
#define RX_ERR_DISASTER "internal disaster"
#define RX_ERR_NULL_ARG "NULL argument"
#define RX_ERR_NULL_PARAM "NULL parameter"
#define RX_ERR_CORRUPT_PROGRAM "corrupted program"
#define RX_ERR_CORRUPT_POINTERS "corrupted pointers"
#define RX_ERR_MEMORY "memory corruption"
#define RX_ERR_FOULUP "internal foulup"

/* Opcodes. */
enum {
  RX_END = 0,     /* end of program */
  RX_BOL = 1,     /* start of text */
  RX_EOL = 2,     /* end of text */
  RX_ANY = 3,     /* any one character */
  RX_ANYOF = 4,   /* one character of the operand set */
  RX_ANYBUT = 5,  /* one character not in the operand set */
  RX_BRANCH = 6,  /* try this alternative (operand), else the next BRANCH */
  RX_BACK = 7,    /* no-op whose next pointer points backwards */
  RX_EXACTLY = 8, /* the operand string */
  RX_NOTHING = 9, /* matches the empty string */
  RX_STAR = 10,   /* the single-character operand node, 0 or more times */
  RX_PLUS = 11,   /* the same, 1 or more times */
  RX_OPEN = 20,   /* start of group n (RX_OPEN + n) */
  RX_CLOSE = 30   /* end of group n (RX_CLOSE + n) */
};

#define RX_OP(p) (*(const unsigned char*)(p))
#define RX_NEXT_OFFSET(p) ((((const unsigned char*)(p))[1] << 8) | ((const unsigned char*)(p))[2])
#define RX_OPERAND(p) ((p) + 3)
#define RX_IS_MULT(c) ((c) == '*' || (c) == '+' || (c) == '?')
#define RX_META "^$.[()|?*+\\"

/* Flags that the parser passes up. */
enum {
  RX_WORST = 0,    /* nothing known */
  RX_HASWIDTH = 1, /* never matches the empty string */
  RX_SIMPLE = 2,   /* one character wide: STAR/PLUS operand */
  RX_SPSTART = 4   /* starts with * or + */
};

typedef struct RxCompile {
  const char* parse; /* next pattern character */
  int npar;          /* groups so far (group 0 is the whole match) */
  int sizing;        /* 1 in the counting pass */
  long size;         /* bytes counted in the counting pass */
  char* code;        /* emit position in the emitting pass */
  char dummy;        /* node handed out in the counting pass */
  const char* error; /* first error, or null */
} RxCompile;

typedef struct RxMatch {
  const char* input; /* current text position */
  const char* bol;   /* start of the text, for "^" */
  const char** startp;
  const char** endp;
} RxMatch;

static void rx_report(const char* message) {
  oqa_regerr_fn hook = regErrHandlerFunc;
  if (hook) hook(message);
}

static char* rx_fail(RxCompile* c, const char* message) {
  if (!c->error) c->error = message;
  return NULL;
}

static char* rx_node(RxCompile* c, int op) {
  if (c->sizing) {
    c->size += 3;
    return &c->dummy;
  }
  char* node = c->code;
  node[0] = (char)op;
  node[1] = 0;
  node[2] = 0;
  c->code += 3;
  return node;
}

static void rx_byte(RxCompile* c, int b) {
  if (c->sizing) {
    c->size++;
    return;
  }
  *c->code++ = (char)b;
}

/* Inserts a node of `op` in front of the operand starting at `opnd`. */
static void rx_insert(RxCompile* c, int op, char* opnd) {
  if (c->sizing) {
    c->size += 3;
    return;
  }
  memmove(opnd + 3, opnd, (size_t)(c->code - opnd));
  c->code += 3;
  opnd[0] = (char)op;
  opnd[1] = 0;
  opnd[2] = 0;
}

static char* rx_next(const RxCompile* c, char* p) {
  if (c && c->sizing) return NULL;
  int offset = RX_NEXT_OFFSET(p);
  if (offset == 0) return NULL;
  return RX_OP(p) == RX_BACK ? p - offset : p + offset;
}

static const char* rx_next_const(const char* p) {
  int offset = RX_NEXT_OFFSET(p);
  if (offset == 0) return NULL;
  return RX_OP(p) == RX_BACK ? p - offset : p + offset;
}

/* Sets the next pointer of the last node of the chain at `p` to `val`. */
static void rx_tail(RxCompile* c, char* p, char* val) {
  if (c->sizing) return;
  char* scan = p;
  for (;;) {
    char* temp = rx_next(c, scan);
    if (!temp) break;
    scan = temp;
  }
  long offset = RX_OP(scan) == RX_BACK ? scan - val : val - scan;
  scan[1] = (char)((offset >> 8) & 0377);
  scan[2] = (char)(offset & 0377);
}

/* rx_tail on the operand of a BRANCH node; nothing for other nodes. */
static void rx_optail(RxCompile* c, char* p, char* val) {
  if (c->sizing || !p || RX_OP(p) != RX_BRANCH) return;
  rx_tail(c, RX_OPERAND(p), val);
}

static char* rx_reg(RxCompile* c, int paren, int* flagp);

static char* rx_atom(RxCompile* c, int* flagp) {
  char* ret;
  int flags;
  *flagp = RX_WORST;
  switch (*c->parse++) {
    case '^':
      ret = rx_node(c, RX_BOL);
      break;
    case '$':
      ret = rx_node(c, RX_EOL);
      break;
    case '.':
      ret = rx_node(c, RX_ANY);
      *flagp |= RX_HASWIDTH | RX_SIMPLE;
      break;
    case '[': {
      if (*c->parse == '^') {
        ret = rx_node(c, RX_ANYBUT);
        c->parse++;
      } else {
        ret = rx_node(c, RX_ANYOF);
      }
      if (*c->parse == ']' || *c->parse == '-') rx_byte(c, *c->parse++);
      while (*c->parse != '\0' && *c->parse != ']') {
        if (*c->parse == '-') {
          c->parse++;
          if (*c->parse == ']' || *c->parse == '\0') {
            rx_byte(c, '-');
          } else {
            /* The range start was emitted already; add the rest. */
            int from = ((const unsigned char*)c->parse)[-2] + 1;
            int to = *(const unsigned char*)c->parse;
            if (from > to + 1) return rx_fail(c, RX_ERR_BAD_RANGE);
            for (; from <= to; from++) rx_byte(c, from);
            c->parse++;
          }
        } else {
          rx_byte(c, *c->parse++);
        }
      }
      rx_byte(c, '\0');
      if (*c->parse != ']') return rx_fail(c, RX_ERR_UNMATCHED_BRACKET);
      c->parse++;
      *flagp |= RX_HASWIDTH | RX_SIMPLE;
      break;
    }
    case '(':
      ret = rx_reg(c, 1, &flags);
      if (!ret) return NULL;
      *flagp |= flags & (RX_HASWIDTH | RX_SPSTART);
      break;
    case '\0':
    case '|':
    case ')':
      /* The callers stop before these. */
      return rx_fail(c, RX_ERR_URP);
    case '?':
    case '+':
    case '*':
      return rx_fail(c, RX_ERR_FOLLOWS_NOTHING);
    case '\\':
      if (*c->parse == '\0') return rx_fail(c, RX_ERR_TRAILING_BACKSLASH);
      ret = rx_node(c, RX_EXACTLY);
      rx_byte(c, *c->parse++);
      rx_byte(c, '\0');
      *flagp |= RX_HASWIDTH | RX_SIMPLE;
      break;
    default: {
      c->parse--;
      size_t len = strcspn(c->parse, RX_META);
      if (len == 0) return rx_fail(c, RX_ERR_DISASTER);
      /* A multiplier applies to the last character only. */
      if (len > 1 && RX_IS_MULT(c->parse[len])) len--;
      *flagp |= RX_HASWIDTH;
      if (len == 1) *flagp |= RX_SIMPLE;
      ret = rx_node(c, RX_EXACTLY);
      while (len-- > 0) rx_byte(c, *c->parse++);
      rx_byte(c, '\0');
      break;
    }
  }
  return ret;
}

static char* rx_piece(RxCompile* c, int* flagp) {
  int flags;
  char* ret = rx_atom(c, &flags);
  if (!ret) return NULL;
  char op = *c->parse;
  if (!RX_IS_MULT(op)) {
    *flagp = flags;
    return ret;
  }
  if (!(flags & RX_HASWIDTH) && op != '?') return rx_fail(c, RX_ERR_EMPTY_OPERAND);
  *flagp = op != '+' ? (RX_WORST | RX_SPSTART) : (RX_WORST | RX_HASWIDTH);

  if (op == '*' && (flags & RX_SIMPLE)) {
    rx_insert(c, RX_STAR, ret);
  } else if (op == '*') {
    /* x* as (x&|): loop back through x, or take nothing. */
    rx_insert(c, RX_BRANCH, ret);
    rx_optail(c, ret, rx_node(c, RX_BACK));
    rx_optail(c, ret, ret);
    rx_tail(c, ret, rx_node(c, RX_BRANCH));
    rx_tail(c, ret, rx_node(c, RX_NOTHING));
  } else if (op == '+' && (flags & RX_SIMPLE)) {
    rx_insert(c, RX_PLUS, ret);
  } else if (op == '+') {
    /* x+ as x(&|): x once, then loop back or take nothing. */
    char* next = rx_node(c, RX_BRANCH);
    rx_tail(c, ret, next);
    rx_tail(c, rx_node(c, RX_BACK), ret);
    rx_tail(c, next, rx_node(c, RX_BRANCH));
    rx_tail(c, ret, rx_node(c, RX_NOTHING));
  } else {
    /* x? as (x|). */
    rx_insert(c, RX_BRANCH, ret);
    rx_tail(c, ret, rx_node(c, RX_BRANCH));
    char* next = rx_node(c, RX_NOTHING);
    rx_tail(c, ret, next);
    rx_optail(c, ret, next);
  }
  c->parse++;
  if (RX_IS_MULT(*c->parse)) return rx_fail(c, RX_ERR_NESTED);
  return ret;
}

static char* rx_branch(RxCompile* c, int* flagp) {
  int flags;
  *flagp = RX_WORST;
  char* ret = rx_node(c, RX_BRANCH);
  char* chain = NULL;
  while (*c->parse != '\0' && *c->parse != '|' && *c->parse != ')') {
    char* latest = rx_piece(c, &flags);
    if (!latest) return NULL;
    *flagp |= flags & RX_HASWIDTH;
    if (!chain)
      *flagp |= flags & RX_SPSTART;
    else
      rx_tail(c, chain, latest);
    chain = latest;
  }
  if (!chain) (void)rx_node(c, RX_NOTHING);
  return ret;
}

/* The main level, or a parenthesised group when `paren`. */
static char* rx_reg(RxCompile* c, int paren, int* flagp) {
  char* ret = NULL;
  int parno = 0;
  int flags;
  *flagp = RX_HASWIDTH;

  if (paren) {
    if (c->npar >= OQA_NSUBEXP) return rx_fail(c, RX_ERR_TOO_MANY_PARENS);
    parno = c->npar++;
    ret = rx_node(c, RX_OPEN + parno);
  }

  char* br = rx_branch(c, &flags);
  if (!br) return NULL;
  if (ret)
    rx_tail(c, ret, br);
  else
    ret = br;
  if (!(flags & RX_HASWIDTH)) *flagp &= ~RX_HASWIDTH;
  *flagp |= flags & RX_SPSTART;
  while (*c->parse == '|') {
    c->parse++;
    br = rx_branch(c, &flags);
    if (!br) return NULL;
    rx_tail(c, ret, br);
    if (!(flags & RX_HASWIDTH)) *flagp &= ~RX_HASWIDTH;
    *flagp |= flags & RX_SPSTART;
  }

  char* ender = rx_node(c, paren ? RX_CLOSE + parno : RX_END);
  rx_tail(c, ret, ender);
  for (br = ret; br; br = rx_next(c, br)) rx_optail(c, br, ender);

  if (paren) {
    if (*c->parse++ != ')') return rx_fail(c, RX_ERR_UNMATCHED_PAREN);
  } else if (*c->parse != '\0') {
    return rx_fail(c, *c->parse == ')' ? RX_ERR_UNMATCHED_PAREN : RX_ERR_JUNK);
  }
  return ret;
}

oqa_regexp* oqa_regcomp(const char* pattern) {
  if (!pattern) {
    rx_report(RX_ERR_NULL_ARG);
    return NULL;
  }
  RxCompile c;
  memset(&c, 0, sizeof c);
  int flags;

  c.parse = pattern;
  c.npar = 1;
  c.sizing = 1;
  rx_byte(&c, OQA_REGEXP_MAGIC);
  if (!rx_reg(&c, 0, &flags)) {
    rx_report(c.error ? c.error : RX_ERR_DISASTER);
    return NULL;
  }
  if (c.size >= OQA_REGEXP_MAX_PROGRAM) {
    rx_report(RX_ERR_TOO_BIG);
    return NULL;
  }

  oqa_regexp* prog = malloc(sizeof(oqa_regexp) + (size_t)c.size);
  if (!prog) {
    rx_report(RX_ERR_NO_SPACE);
    return NULL;
  }
  memset(prog, 0, sizeof(oqa_regexp));

  c.parse = pattern;
  c.npar = 1;
  c.sizing = 0;
  c.code = prog->program;
  rx_byte(&c, OQA_REGEXP_MAGIC);
  if (!rx_reg(&c, 0, &flags)) {
    /* The counting pass accepted the same pattern. */
    free(prog);
    rx_report(c.error ? c.error : RX_ERR_DISASTER);
    return NULL;
  }

  /* Speed-ups that do not change results. */
  char* scan = prog->program + 1; /* first BRANCH */
  if (RX_OP(rx_next(&c, scan)) == RX_END) {
    /* Only one top-level alternative. */
    scan = RX_OPERAND(scan);
    if (RX_OP(scan) == RX_EXACTLY)
      prog->regstart = *RX_OPERAND(scan);
    else if (RX_OP(scan) == RX_BOL)
      prog->reganch = 1;
    /* With a leading * or +, the fixed parts are worth looking for before
     * trying every position. */
    if (flags & RX_SPSTART) {
      char* longest = NULL;
      size_t len = 0;
      for (; scan; scan = rx_next(&c, scan)) {
        if (RX_OP(scan) == RX_EXACTLY && strlen(RX_OPERAND(scan)) >= len) {
          longest = RX_OPERAND(scan);
          len = strlen(RX_OPERAND(scan));
        }
      }
      prog->regmust = longest;
      prog->regmlen = (int)len;
    }
  }
  return prog;
}

static int rx_match(RxMatch* m, const char* prog);

/* Matches the single-character node `p` as often as possible; the count. */
static size_t rx_repeat(RxMatch* m, const char* p) {
  const char* scan = m->input;
  const char* opnd = RX_OPERAND(p);
  size_t count = 0;
  switch (RX_OP(p)) {
    case RX_ANY:
      count = strlen(scan);
      scan += count;
      break;
    case RX_EXACTLY:
      while (*opnd == *scan) {
        count++;
        scan++;
      }
      break;
    case RX_ANYOF:
      while (*scan != '\0' && strchr(opnd, *scan) != NULL) {
        count++;
        scan++;
      }
      break;
    case RX_ANYBUT:
      while (*scan != '\0' && strchr(opnd, *scan) == NULL) {
        count++;
        scan++;
      }
      break;
    default:
      rx_report(RX_ERR_FOULUP);
      count = 0;
      break;
  }
  m->input = scan;
  return count;
}

static int rx_match(RxMatch* m, const char* prog) {
  const char* scan = prog;
  while (scan) {
    const char* next = rx_next_const(scan);
    int op = RX_OP(scan);
    switch (op) {
      case RX_BOL:
        if (m->input != m->bol) return 0;
        break;
      case RX_EOL:
        if (*m->input != '\0') return 0;
        break;
      case RX_ANY:
        if (*m->input == '\0') return 0;
        m->input++;
        break;
      case RX_EXACTLY: {
        const char* opnd = RX_OPERAND(scan);
        if (*opnd != *m->input) return 0;
        size_t len = strlen(opnd);
        if (len > 1 && strncmp(opnd, m->input, len) != 0) return 0;
        m->input += len;
        break;
      }
      case RX_ANYOF:
        if (*m->input == '\0' || strchr(RX_OPERAND(scan), *m->input) == NULL) return 0;
        m->input++;
        break;
      case RX_ANYBUT:
        if (*m->input == '\0' || strchr(RX_OPERAND(scan), *m->input) != NULL) return 0;
        m->input++;
        break;
      case RX_NOTHING:
      case RX_BACK:
        break;
      case RX_BRANCH:
        if (!next || RX_OP(next) != RX_BRANCH) {
          /* A single alternative: no choice to remember. */
          next = RX_OPERAND(scan);
        } else {
          do {
            const char* save = m->input;
            if (rx_match(m, RX_OPERAND(scan))) return 1;
            m->input = save;
            scan = rx_next_const(scan);
          } while (scan && RX_OP(scan) == RX_BRANCH);
          return 0;
        }
        break;
      case RX_STAR:
      case RX_PLUS: {
        /* Greedy: take as many as possible, then give back one at a time.
         * A literal that must follow avoids most useless attempts. */
        char nextch = (next && RX_OP(next) == RX_EXACTLY) ? *RX_OPERAND(next) : '\0';
        size_t min = op == RX_STAR ? 0 : 1;
        const char* save = m->input;
        size_t no = rx_repeat(m, RX_OPERAND(scan));
        for (;;) {
          if (no < min) break;
          if (nextch == '\0' || *m->input == nextch) {
            if (rx_match(m, next)) return 1;
          }
          if (no == 0) break;
          no--;
          m->input = save + no;
        }
        return 0;
      }
      case RX_END:
        return 1;
      default:
        if (op > RX_OPEN && op < RX_OPEN + OQA_NSUBEXP) {
          int no = op - RX_OPEN;
          const char* save = m->input;
          if (rx_match(m, next)) {
            /* The innermost call of a repeated group has set it already. */
            if (m->startp[no] == NULL) m->startp[no] = save;
            return 1;
          }
          return 0;
        }
        if (op > RX_CLOSE && op < RX_CLOSE + OQA_NSUBEXP) {
          int no = op - RX_CLOSE;
          const char* save = m->input;
          if (rx_match(m, next)) {
            if (m->endp[no] == NULL) m->endp[no] = save;
            return 1;
          }
          return 0;
        }
        rx_report(RX_ERR_MEMORY);
        return 0;
    }
    scan = next;
  }
  /* Only END ends a well-formed chain. */
  rx_report(RX_ERR_CORRUPT_POINTERS);
  return 0;
}

static int rx_try(RxMatch* m, const oqa_regexp* prog, const char* string) {
  m->input = string;
  for (int i = 0; i < OQA_NSUBEXP; i++) {
    m->startp[i] = NULL;
    m->endp[i] = NULL;
  }
  if (rx_match(m, prog->program + 1)) {
    m->startp[0] = string;
    m->endp[0] = m->input;
    return 1;
  }
  return 0;
}

int oqa_regexec_r(const oqa_regexp* prog, const char* text, const char** startp, const char** endp) {
  const char* local_start[OQA_NSUBEXP];
  const char* local_end[OQA_NSUBEXP];
  if (!prog || !text) {
    rx_report(RX_ERR_NULL_PARAM);
    return 0;
  }
  if ((unsigned char)prog->program[0] != OQA_REGEXP_MAGIC) {
    rx_report(RX_ERR_CORRUPT_PROGRAM);
    return 0;
  }
  if (prog->regmust && strstr(text, prog->regmust) == NULL) return 0;

  RxMatch m;
  m.bol = text;
  m.startp = startp ? startp : local_start;
  m.endp = endp ? endp : local_end;

  if (prog->reganch) return rx_try(&m, prog, text);

  const char* s = text;
  if (prog->regstart != '\0') {
    while ((s = strchr(s, prog->regstart)) != NULL) {
      if (rx_try(&m, prog, s)) return 1;
      s++;
    }
    return 0;
  }
  do {
    if (rx_try(&m, prog, s)) return 1;
  } while (*s++ != '\0');
  return 0;
}

int oqa_regexec(const oqa_regexp* prog, const char* text) { return oqa_regexec_r(prog, text, NULL, NULL); }
