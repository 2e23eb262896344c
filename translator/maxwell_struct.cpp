// Control-flow structurer: gives a shader whose convergence stacks were resolved statically real
// if / else / do-while / break / continue statements instead of the pc state machine. Blocks are
// laid out in address order; forward branches become ifs and back edges do-while loops where
// they nest, every other jump becomes a flagged goto, and the gotos are then removed by moving
// them outward and inward and enclosing statements in conditionals and loops. Anything it does
// not handle makes it give up; the driver then keeps the state machine, which is no error.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "translator/maxwell_internal.h"

namespace {

constexpr int k_max_scopes = 256;
constexpr int k_max_walk = 255;

enum EndKind { END_FALL = 0, END_BRANCH = 1, END_EXIT = 2 };
enum CondType { C_PRED = 0, C_BRX_EQ = 1, C_BRX_GT = 2, C_BRX_MISS = 3, C_BRX_SET = 4 };
enum NodeKind { N_ROOT, N_IF, N_ELSE, N_DO, N_BLOCK, N_FLAG, N_GOTO, N_BREAK, N_CONTINUE };

struct AstBlock {
    i64 first = -1, last = -1;  // word indexes; -1 for a pseudo-block
    int end = END_FALL;
    u32 pred = PT;
    bool neg = false;
    i64 target = -1;            // word index until resolved, then block index
    bool target_is_block = false;
    int cond = C_PRED;
    int table = -1;
    u32 value = 0;
};

struct Node {
    int kind = N_ROOT;
    Node *parent = nullptr, *prev = nullptr, *next = nullptr, *first = nullptr, *last = nullptr;
    std::string cond;
    int flag = -1;
    int block = -1;
};

struct GotoRec {
    Node* go;
    Node* label;
    int flag;
    Node* start;  // the list the goto was made in
    bool uncond;  // taken whenever its block ends (guard 7, not negated, no table condition)
};

struct Scope {
    Node* parent;
    int end, loop_end;
};

struct Ast {
    XlatCtx* x = nullptr;
    std::vector<AstBlock> blocks;
    std::vector<int> block_of_word;  // word index -> block index
    std::vector<Node*> all;
    Node* root = nullptr;
    Node* cur = nullptr;
    std::vector<Scope> scopes;
    int scope_end = 0, loop_end = 0;
    std::vector<u8> loop_byte;
    std::vector<std::vector<int>> preds;
    std::vector<Node*> label;   // per block, and the end
    std::vector<u8> loop_opened;
    int next_flag = 0;
    std::vector<GotoRec> gotos;
    bool failed = false;
    std::vector<TextBuf> text;  // per block
};

Node* new_node(Ast* a, int kind) {
    Node* n = new Node;
    n->kind = kind;
    a->all.push_back(n);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Statement lists

void unlink(Node* n) {
    Node* p = n->parent;
    if (!p) return;
    if (n->prev) n->prev->next = n->next;
    else p->first = n->next;
    if (n->next) n->next->prev = n->prev;
    else p->last = n->prev;
    n->parent = n->prev = n->next = nullptr;
}

void append(Node* p, Node* n) {
    n->parent = p;
    n->prev = p->last;
    n->next = nullptr;
    if (p->last) p->last->next = n;
    else p->first = n;
    p->last = n;
}

// Inserts n before `at` (at null: at the end of p).
void insert_before(Node* p, Node* at, Node* n) {
    if (!at) {
        append(p, n);
        return;
    }
    n->parent = p;
    n->next = at;
    n->prev = at->prev;
    if (at->prev) at->prev->next = n;
    else p->first = n;
    at->prev = n;
}

void insert_after(Node* at, Node* n) { insert_before(at->parent, at->next, n); }

std::string c_inverse(const std::string& c) {
    if (c == "true") return "false";
    if (c == "false") return "true";
    if (c.size() >= 3 && c[0] == '!' && c[1] == '(') {
        // Strip only when the opening parenthesis closes at the very end.
        int depth = 0;
        size_t close = std::string::npos;
        for (size_t i = 1; i < c.size(); i++) {
            if (c[i] == '(') depth++;
            else if (c[i] == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == c.size() - 1) return c.substr(2, c.size() - 3);
    }
    return "!(" + c + ")";
}

std::string flag_name(int k) { return "g" + std::to_string(k); }

// "(old) op (ext)" unless that extension is already there.
void extend(std::string* c, const char* op, const std::string& ext) {
    std::string tail = std::string(") ") + op + " (" + ext + ")";
    if (c->find(tail) != std::string::npos) return;
    *c = "(" + *c + tail;
}

// Moves the siblings first .. stop (exclusive; null = to the end) into a new node of `kind`.
Node* g_enclose(Ast* a, int kind, const std::string& cond, Node* first, Node* stop) {
    if (!first) {
        if (stop) a->failed = true;
        return nullptr;
    }
    if (first == stop) return nullptr;
    std::string c = kind == N_IF ? c_inverse(cond) : cond;
    Node* p = first->parent;
    bool met = !stop;
    for (Node* n = first; n && !met; n = n->next) met = n->next == stop;
    if (!met && stop) {
        a->failed = true;
        return nullptr;
    }
    if (first->kind == kind && first->cond == c && first->next == stop) return first;
    Node* e = new_node(a, kind);
    e->cond = c;
    insert_before(p, first, e);
    for (Node* n = first; n != stop;) {
        Node* nx = n->next;
        unlink(n);
        append(e, n);
        n = nx;
    }
    return e;
}

bool is_ancestor(const Node* anc, const Node* n) {
    for (const Node* p = n; p; p = p->parent)
        if (p == anc) return true;
    return false;
}

// The statement of list p that contains n (n itself when n is in p).
Node* child_containing(Ast* a, Node* p, Node* n) {
    int steps = 0;
    for (Node* c = n; c; c = c->parent) {
        if (c->parent == p) return c;
        if (++steps > k_max_walk) break;
    }
    a->failed = true;
    return nullptr;
}

bool before(const Node* a, const Node* b) {
    for (const Node* n = a; n; n = n->next)
        if (n == b) return true;
    return false;
}

Node* make_flag_if(Ast* a, int flag, int inner_kind) {
    Node* i = new_node(a, N_IF);
    i->cond = flag_name(flag);
    append(i, new_node(a, inner_kind));
    return i;
}

// One level outward: out of a loop with a flagged break, out of an if or else with the rest of
// its list enclosed on the inverted flag.
void move_out_one(Ast* a, GotoRec& g) {
    Node* go = g.go;
    Node* p = go->parent;
    if (!p || p->kind == N_ROOT) {
        a->failed = true;
        return;
    }
    if (p->kind == N_DO) {
        insert_after(go, make_flag_if(a, g.flag, N_BREAK));
    } else {
        g_enclose(a, N_IF, flag_name(g.flag), go->next, nullptr);
    }
    if (a->failed) return;
    bool has_else = p->kind == N_IF && p->next && p->next->kind == N_ELSE;
    unlink(go);
    insert_after(has_else ? p->next : p, go);
    if (!g.uncond || p != g.start || p->kind != N_IF || has_else) return;
    // An unconditional goto leaving the if it was made in: what follows the if up to the label
    // runs only when the if was not entered, so it becomes the if's else, and the goto follows it.
    Node* stop = g.label->parent == go->parent && before(go, g.label) ? g.label : nullptr;
    Node* e = g_enclose(a, N_ELSE, "", go->next, stop);
    if (!e || a->failed) return;
    unlink(go);
    insert_after(e, go);
}

// Goto and label share a list.
void same_list(Ast* a, GotoRec& g) {
    Node* go = g.go;
    Node* lab = g.label;
    std::string f = flag_name(g.flag);
    if (before(go, lab)) {
        g_enclose(a, N_IF, f, go->next, lab);
        return;
    }
    Node* p = go->parent;
    if (p->kind == N_DO && p->first == lab) {
        bool exact = p->cond == f;
        extend(&p->cond, "||", f);
        if (go->next || !exact) insert_after(go, make_flag_if(a, g.flag, N_CONTINUE));
        return;
    }
    g_enclose(a, N_DO, f, lab, go->next);
}

// The label lies inside a statement of the goto's list: bring the goto down to it.
void move_in(Ast* a, GotoRec& g) {
    Node* go = g.go;
    std::string f = flag_name(g.flag);
    Node* s = child_containing(a, go->parent, g.label);
    if (!s) return;
    if (before(s, go)) {
        // Backward: loop from that statement to the goto, the goto first in the loop.
        if (s->kind == N_ELSE) {
            if (!s->prev || s->prev->kind != N_IF) {
                a->failed = true;
                return;
            }
            s = s->prev;
        }
        Node* p = go->parent;
        Node* loop;
        if (p->kind == N_DO && p->first == s) {
            bool exact = p->cond == f;
            extend(&p->cond, "||", f);
            loop = p;
            if (go->next || !exact) insert_after(go, make_flag_if(a, g.flag, N_CONTINUE));
        } else {
            loop = g_enclose(a, N_DO, f, s, go);
        }
        if (a->failed || !loop) {
            a->failed = true;
            return;
        }
        unlink(go);
        insert_before(loop, loop->first, go);
    }
    for (int steps = 0; go->parent != g.label->parent; steps++) {
        if (steps > k_max_walk) {
            a->failed = true;
            return;
        }
        s = child_containing(a, go->parent, g.label);
        if (!s) return;
        Node* stop = s;
        if (s->kind == N_ELSE) {
            if (!s->prev || s->prev->kind != N_IF) {
                a->failed = true;
                return;
            }
            extend(&s->prev->cond, "&&", "!(" + f + ")");
            stop = s->prev;
        } else if (s->kind == N_IF) {
            extend(&s->cond, "||", f);
        }
        g_enclose(a, N_IF, f, go->next, stop);
        if (a->failed) return;
        unlink(go);
        insert_before(s, s->first, go);
    }
}

bool eliminate(Ast* a) {
    for (size_t k = a->gotos.size(); k-- > 0 && !a->failed;) {
        GotoRec& g = a->gotos[k];
        if (!g.label->parent || !g.go->parent) return false;
        for (int steps = 0; !a->failed; steps++) {
            if (steps > 4 * k_max_walk) return false;
            Node* pg = g.go->parent;
            Node* pl = g.label->parent;
            if (pg == pl) {
                same_list(a, g);
                break;
            }
            if (is_ancestor(pl, pg)) {
                move_out_one(a, g);
                continue;
            }
            if (is_ancestor(pg, pl)) {
                move_in(a, g);
                continue;
            }
            // Neither list holds the other: out to the innermost list that encloses both.
            move_out_one(a, g);
        }
        if (a->failed) return false;
        unlink(g.go);
    }
    return !a->failed;
}

// ---------------------------------------------------------------------------------------------
// Conditions

std::string a_pred(Ast* a, const AstBlock& b, bool negate) {
    XlatCtx* x = a->x;
    char t[64];
    std::string p;
    if (b.pred != PT) {
        set_pred(x, b.pred);
        fmt_to(t, sizeof t, "%sp%u", b.neg ? "!" : "", b.pred);
        p = t;
    }
    std::string taken;
    switch (b.cond) {
        case C_PRED:
            if (b.pred == PT) return (b.neg != negate) ? "false" : "true";
            fmt_to(t, sizeof t, "%sp%u", (b.neg != negate) ? "!" : "", b.pred);
            return t;
        case C_BRX_EQ:
            if (b.pred == PT && !b.neg) {
                fmt_to(t, sizeof t, "brx_t%d %s 0x%xu", b.table, negate ? "!=" : "==", b.value);
                return t;
            }
            fmt_to(t, sizeof t, "%s(%s && brx_t%d == 0x%xu)", negate ? "!" : "", b.pred == PT ? "false" : p.c_str(),
                     b.table, b.value);
            return t;
        case C_BRX_GT:
            fmt_to(t, sizeof t, "brx_t%d %s 0x%xu", b.table, negate ? "<=" : ">", b.value);
            return t;
        case C_BRX_MISS:
            fmt_to(t, sizeof t, "brx_t%d %s 1u", b.table, negate ? "!=" : "==");
            return t;
        default:
            fmt_to(t, sizeof t, "brx_t%d %s 0u", b.table, negate ? "==" : "!=");
            return t;
    }
}

bool unconditional(const AstBlock& b) { return b.pred == PT && !b.neg && b.cond == C_PRED; }

// ---------------------------------------------------------------------------------------------
// Block list

bool word_never(u64 w) { return bits(w, 16, 4) == 15; }

const BrxTable* table_of(const XlatCtx* x, u32 word, int* index) {
    for (int k = 0; k < x->brx_count; k++)
        if (x->brx[k].word == word) {
            *index = k;
            return &x->brx[k];
        }
    return nullptr;
}

bool build_blocks(Ast* a) {
    XlatCtx* x = a->x;
    const u64* W = x->words;
    u32 n = x->nwords;
    a->block_of_word.assign(n + 4, -1);
    // Forward tables: the target words that get a dispatch pseudo-block before their block.
    struct Dispatch {
        u32 word;
        int table;
        u32 value;
        u32 next_target;
    };
    std::vector<Dispatch> dispatch;
    for (int k = 0; k < x->brx_count; k++) {
        const BrxTable& tb = x->brx[k];
        if (!tb.forward) continue;
        for (int i = 0; i + 1 < tb.count; i++) dispatch.push_back({tb.target[i] / 8, k, tb.target[i], tb.target[i + 1]});
    }
    // Pseudo-block chain targets are kept as pcs with a marker bit until they are resolved.
    constexpr i64 k_dispatch_of = i64(1) << 40;
    bool open = false;
    u32 prev_word = 0;
    for (u32 i = 1; i < n; i++) {
        if ((i & 3) == 0) continue;
        bool starts = !open || x->label[i];
        if (starts) {
            if (open) a->blocks.back().last = prev_word;
            for (const Dispatch& d : dispatch)
                if (d.word == i) {
                    AstBlock pb;
                    pb.end = END_BRANCH;
                    pb.cond = C_BRX_GT;
                    pb.table = d.table;
                    pb.value = d.value;
                    pb.target = k_dispatch_of | d.next_target;
                    a->blocks.push_back(pb);
                }
            AstBlock b;
            b.first = i;
            a->blocks.push_back(b);
            open = true;
        }
        a->block_of_word[i] = (int)a->blocks.size() - 1;
        prev_word = i;
        u64 w = W[i];
        u32 t = (u32)(w >> 52);
        bool bra = t == 0xE24 && !((w >> 5) & 1);
        bool pop = f_op13(w) == 0xF0F8 || t == 0xE34 || t == 0xE35;
        bool brx = t == 0xE25;
        if (!(t == 0xE30 || bra || pop || brx) || word_never(w)) continue;
        AstBlock& b = a->blocks.back();
        b.last = i;
        b.pred = bits(w, 16, 3);
        b.neg = (w >> 19) & 1;
        open = false;
        if (t == 0xE30) {
            b.end = END_EXIT;
        } else if (bra) {
            b.end = END_BRANCH;
            b.target = branch_target(i * 8, w) / 8;
        } else if (pop) {
            b.end = END_BRANCH;
            b.target = x->pop_target[i] / 8;
        } else {
            int k;
            const BrxTable* tb = (w >> 5) & 1 ? nullptr : table_of(x, i, &k);
            if (!tb || tb->count < 1) return false;
            if (tb->forward) {
                b.end = END_EXIT;
                b.cond = C_BRX_MISS;
                b.table = k;
                AstBlock pb;
                pb.end = END_BRANCH;
                pb.cond = C_BRX_SET;
                pb.table = k;
                pb.target = tb->count > 1 ? (k_dispatch_of | tb->target[0]) : (i64)(tb->target[0] / 8);
                a->blocks.push_back(pb);
            } else {
                AstBlock first = b;
                b.end = END_BRANCH;
                b.cond = C_BRX_EQ;
                b.table = k;
                b.value = tb->target[0];
                b.target = tb->target[0] / 8;
                for (int j = 1; j < tb->count; j++) {
                    AstBlock pb;
                    pb.end = END_BRANCH;
                    pb.cond = C_BRX_EQ;
                    pb.pred = first.pred;
                    pb.neg = first.neg;
                    pb.table = k;
                    pb.value = tb->target[j];
                    pb.target = tb->target[j] / 8;
                    a->blocks.push_back(pb);
                }
                AstBlock miss;
                miss.end = END_EXIT;
                miss.pred = first.pred;
                miss.neg = first.neg;
                a->blocks.push_back(miss);
            }
        }
    }
    if (open && !a->blocks.empty()) a->blocks.back().last = prev_word;

    // Targets to block indexes: a real target must open its block; a dispatch target is the
    // pseudo-block just before the target's block (the last target is reached directly).
    int nb = (int)a->blocks.size();
    for (int bi = 0; bi < nb; bi++) {
        AstBlock& b = a->blocks[bi];
        if (b.end != END_BRANCH) continue;
        bool via_dispatch = b.target >= k_dispatch_of;
        u32 word = via_dispatch ? (u32)(b.target - k_dispatch_of) / 8 : (u32)b.target;
        if (word >= n || a->block_of_word[word] < 0) return false;
        int tb = a->block_of_word[word];
        if (a->blocks[tb].first != (i64)word) return false;
        if (via_dispatch) {
            bool is_last = true;
            const BrxTable& t = x->brx[b.table];
            for (int i = 0; i + 1 < t.count; i++)
                if (t.target[i] / 8 == word) is_last = false;
            if (!is_last) {
                // The dispatch pseudo-block of this table sits right before the target block
                // (several tables may share a target: find this one's).
                int d = tb - 1;
                while (d >= 0 && a->blocks[d].first < 0 && !(a->blocks[d].cond == C_BRX_GT && a->blocks[d].table == b.table))
                    d--;
                if (d < 0 || a->blocks[d].first >= 0) return false;
                tb = d;
            }
        }
        b.target = tb;
        b.target_is_block = true;
    }

    a->preds.assign(nb + 1, {});
    for (int bi = 0; bi < nb; bi++) {
        const AstBlock& b = a->blocks[bi];
        bool cond = !unconditional(b);
        bool has_next = bi + 1 < nb;
        if (b.end == END_FALL) {
            if (has_next) a->preds[bi + 1].push_back(bi);
        } else if (b.end == END_BRANCH) {
            if (cond && has_next) a->preds[bi + 1].push_back(bi);
            a->preds[b.target].push_back(bi);
        } else if (cond && has_next) {
            a->preds[bi + 1].push_back(bi);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tree

Node* label_node(Ast* a, int b) {
    if (!a->label[b]) {
        Node* l = new_node(a, N_FLAG);
        l->flag = a->next_flag++;
        l->cond = "false";
        a->label[b] = l;
    }
    return a->label[b];
}

void push_scope(Ast* a, Node* n, int end, int loop_end) {
    if ((int)a->scopes.size() >= k_max_scopes) {
        a->failed = true;
        return;
    }
    a->scopes.push_back({a->cur, a->scope_end, a->loop_end});
    append(a->cur, n);
    a->cur = n;
    a->scope_end = end;
    a->loop_end = loop_end;
}

void a_goto(Ast* a, int target, const std::string& cond, bool uncond) {
    Node* l = label_node(a, target);
    Node* set = new_node(a, N_FLAG);
    set->flag = l->flag;
    set->cond = cond;
    append(a->cur, set);
    Node* go = new_node(a, N_GOTO);
    append(a->cur, go);
    a->gotos.push_back({go, l, l->flag, a->cur, uncond});
}

void a_enter(Ast* a, int b) {
    int nb = (int)a->blocks.size();
    while (!a->scopes.empty() && a->scope_end == b) {
        Scope s = a->scopes.back();
        a->scopes.pop_back();
        a->cur = s.parent;
        a->scope_end = s.end;
        a->loop_end = s.loop_end;
    }
    if (a->label[b] && !a->label[b]->parent) append(a->cur, a->label[b]);
    if (b == nb) return;
    bool first_loop = true;
    while (!a->failed) {
        int m = -1;
        for (int p : a->preds[b])
            if (p >= b && (first_loop || !a->loop_byte[p])) m = std::max(m, p);
        if (m < 0) break;
        if (m >= a->scope_end || a->loop_opened[b]) {
            Node* l = label_node(a, b);
            if (!l->parent) append(a->cur, l);
            break;
        }
        Node* d = new_node(a, N_DO);
        d->cond = a_pred(a, a->blocks[m], false);
        push_scope(a, d, m + 1, m + 1);
        a->loop_byte[m] = 1;
        a->loop_opened[b] = 1;
        first_loop = false;
    }
    Node* bn = new_node(a, N_BLOCK);
    bn->block = b;
    append(a->cur, bn);
}

void a_leave(Ast* a, int b) {
    const AstBlock& k = a->blocks[b];
    int nb = (int)a->blocks.size();
    if (k.end == END_BRANCH) {
        int t = (int)k.target;
        bool fits = t < a->scope_end || (t == a->scope_end && a->scope_end < a->loop_end);
        if (b < t && fits) {
            Node* i = new_node(a, N_IF);
            i->cond = a_pred(a, k, true);
            push_scope(a, i, t, a->loop_end);
        } else if (!a->loop_byte[b]) {
            a_goto(a, t, a_pred(a, k, false), unconditional(k));
        }
    } else if (k.end == END_EXIT) {
        a_goto(a, nb, a_pred(a, k, false), unconditional(k));
    }
}

void a_print(Ast* a, const Node* n, TextBuf* out, int ind) {
    for (; n && !a->failed; n = n->next) {
        switch (n->kind) {
            case N_IF:
                sp(out, "%*sif (%s) {\n", ind, "", n->cond.c_str());
                a_print(a, n->first, out, ind + 2);
                sp(out, "%*s}\n", ind, "");
                break;
            case N_ELSE:
                sp(out, "%*selse {\n", ind, "");
                a_print(a, n->first, out, ind + 2);
                sp(out, "%*s}\n", ind, "");
                break;
            case N_DO:
                sp(out, "%*sdo {\n", ind, "");
                a_print(a, n->first, out, ind + 2);
                sp(out, "%*s} while (%s);\n", ind, "", n->cond.c_str());
                break;
            case N_BLOCK: {
                const TextBuf& t = a->text[n->block];
                if (t.len) tb_put(out, t.p, t.len);
                break;
            }
            case N_FLAG: sp(out, "%*sg%d = %s;\n", ind, "", n->flag, n->cond.c_str()); break;
            case N_BREAK: sp(out, "%*sbreak;\n", ind, ""); break;
            case N_CONTINUE: sp(out, "%*scontinue;\n", ind, ""); break;
            default: a->failed = true; break;
        }
    }
}

void ast_free(Ast* a) {
    if (!a) return;
    for (Node* n : a->all) delete n;
    for (TextBuf& t : a->text) tb_free(&t);
    delete a;
}

}  // namespace

bool struct_build(XlatCtx* x) {
    Ast* a = new Ast;
    a->x = x;
    if (!build_blocks(a) || a->blocks.empty()) {
        ast_free(a);
        return false;
    }
    int nb = (int)a->blocks.size();
    a->root = new_node(a, N_ROOT);
    a->cur = a->root;
    a->scope_end = a->loop_end = nb;
    a->loop_byte.assign(nb, 0);
    a->loop_opened.assign(nb, 0);
    a->label.assign(nb + 1, nullptr);
    for (int b = 0; b < nb && !a->failed; b++) {
        a_enter(a, b);
        if (!a->failed) a_leave(a, b);
    }
    if (!a->failed) a_enter(a, nb);
    if (!a->failed && a->label[nb] && !a->label[nb]->parent) append(a->root, a->label[nb]);
    for (Node* l : a->label)
        if (l && !l->parent) a->failed = true;
    if (a->failed || !eliminate(a)) {
        ast_free(a);
        return false;
    }
    for (const GotoRec& g : a->gotos)
        if (g.go->parent) {
            ast_free(a);
            return false;
        }
    a->text.assign(nb, TextBuf{});
    x->ast = a;
    x->goto_flags = a->next_flag;
    return true;
}

TextBuf* struct_block_buf(XlatCtx* x, u32 word_index) {
    Ast* a = (Ast*)x->ast;
    int b = word_index < a->block_of_word.size() ? a->block_of_word[word_index] : -1;
    if (b < 0) return x->out;
    return &a->text[b];
}

bool struct_print(XlatCtx* x, TextBuf* out) {
    Ast* a = (Ast*)x->ast;
    a_print(a, a->root->first, out, 4);
    return !a->failed;
}

void struct_free(XlatCtx* x) {
    ast_free((Ast*)x->ast);
    x->ast = nullptr;
}
