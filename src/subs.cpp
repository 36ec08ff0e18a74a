// The topic tree: subscriptions, the matching walk that delivers publications and
// keeps retained slots, the retained search for new subscriptions, the dump and the
// release of the whole tree.
#include "subs.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "database.h"
#include "memory.h"
#include "security.h"
#include "util_krex.h"

// ---- levels --------------------------------------------------------------------

// The levels of one topic, split like strtok, as views into the caller's text. Topics
// of ordinary depth never touch the heap; a deeper one takes one block.
class topic_levels {
    static constexpr std::size_t inline_count = 32;
    // Raw room, not an array of views: a search splits every publication's topic, and
    // clearing 32 views it mostly never uses cost more than the split.
    alignas(std::string_view) std::byte inline_[inline_count * sizeof(std::string_view)];
    std::string_view *levels_ = reinterpret_cast<std::string_view *>(inline_);
    std::size_t count_ = 0;

    bool on_heap() const { return levels_ != reinterpret_cast<const std::string_view *>(inline_); }

  public:
    topic_levels() = default;
    topic_levels(const topic_levels &) = delete;
    topic_levels &operator=(const topic_levels &) = delete;
    ~topic_levels() {
        if (on_heap()) mqtt3_mem_free(levels_);
    }

    // False when a deep topic's block cannot be had; nothing is split then.
    [[nodiscard]] bool split(std::string_view text) {
        KX_ASSERT(count_ == 0 && !on_heap());
        std::size_t total = 0;
        for_each_level(text, [&](std::string_view level) {
            if (total < inline_count) new (levels_ + total) std::string_view(level);
            total++;
        });
        if (total > inline_count) {
            auto *block = static_cast<std::string_view *>(mqtt3_mem_malloc(total * sizeof(std::string_view)));
            if (!block) return false;
            levels_ = block;
            std::size_t index = 0;
            for_each_level(text, [&](std::string_view level) { new (levels_ + index++) std::string_view(level); });
        }
        count_ = total;
        return true;
    }

    std::span<const std::string_view> all() const { return {std::launder(levels_), count_}; }

    // One pass over the bytes: levels are mostly a few bytes long, shorter than what a
    // call to find a slash costs.
    template <typename Visit>
    static void for_each_level(std::string_view text, Visit visit) {
        const char *at = text.data();
        const char *const end = at + text.size();
        for (;;) {
            while (at != end && *at == '/')
                at++;
            if (at == end) return;
            const char *const start = at;
            while (at != end && *at != '/')
                at++;
            visit(std::string_view(start, static_cast<std::size_t>(at - start)));
        }
    }
};

using level_span = std::span<const std::string_view>;

static bool level_is(const char *level, std::string_view token) {
    // Siblings mostly differ in their first byte, which needs no call to tell.
    if (token.empty()) return level[0] == '\0';
    if (level[0] != token[0]) return false;
    return std::strncmp(level + 1, token.data() + 1, token.size() - 1) == 0 && level[token.size()] == '\0';
}

static bool is_plus(const char *level) { return level[0] == '+' && level[1] == '\0'; }
static bool is_hash(const char *level) { return level[0] == '#' && level[1] == '\0'; }

// Whether a node of this name can match a topic level that begins with first. Most
// siblings differ from the level in their first byte, and of those only a lone "+" or
// "#" still can: the rest are passed over without a compare.
static bool may_match(const char *name, char first) {
    return name[0] == first || ((name[0] == '+' || name[0] == '#') && name[1] == '\0');
}

// Which top-level node a topic or filter belongs to, and the text below it.
struct topic_home {
    std::string_view level;
    const char *rest;
};

static topic_home choose_home(const char *text) {
    if (text[0] == '$' && std::strncmp(text, "$SYS/", 5) == 0) return {"$SYS", text + 5};
    if (text[0] == '/') return {"/", text + 1};
    return {"", text};
}

static sub_node *find_home(sub_node *root, std::string_view level) {
    for (sub_node *node = root; node; node = node->next) {
        if (level_is(node->level, level)) return node;
    }
    return nullptr;
}

int _sub_topic_tokenise(const char *subtopic, sub_token **topics) {
    KX_ASSERT(subtopic);
    KX_ASSERT(topics);
    *topics = nullptr;
    sub_token *head = nullptr;
    sub_token **link = &head;
    bool failed = false;
    topic_levels::for_each_level(subtopic, [&](std::string_view level) {
        if (failed) return;
        auto *token = static_cast<sub_token *>(mqtt3_mem_calloc(1, sizeof(sub_token)));
        char *text = token ? static_cast<char *>(mqtt3_mem_malloc(level.size() + 1)) : nullptr;
        if (!text) {
            mqtt3_mem_free(token);
            failed = true;
            return;
        }
        std::memcpy(text, level.data(), level.size());
        text[level.size()] = '\0';
        token->level = text;
        *link = token;
        link = &token->next;
    });
    if (failed) {
        _sub_topic_tokens_free(head);
        return rc_nomem;
    }
    *topics = head;
    return rc_success;
}

void _sub_topic_tokens_free(sub_token *tokens) {
    while (tokens) {
        sub_token *next = tokens->next;
        mqtt3_mem_free(tokens->level);
        mqtt3_mem_free(tokens);
        tokens = next;
    }
}

bool topic_has_wildcard(const char *text) { return text && std::strpbrk(text, "+#") != nullptr; }

const char *mqtt3_broken_topic_rule(const char *topic, std::size_t length) {
    if (length == 0) return "empty topic name";
    if (!kx_utf8_clean(topic, length)) return "topic is not valid UTF-8 or holds U+0000";
    if (std::memchr(topic, '+', length) || std::memchr(topic, '#', length)) return "wildcard in a topic name";
    return nullptr;
}

const char *mqtt3_broken_filter_rule(const char *filter, std::size_t length) {
    if (length == 0) return "empty topic filter";
    if (!kx_utf8_clean(filter, length)) return "topic filter is not valid UTF-8 or holds U+0000";
    for (std::size_t i = 0; i < length; i++) {
        if (filter[i] != '+' && filter[i] != '#') continue;
        const bool alone = (i == 0 || filter[i - 1] == '/') && (i + 1 == length || filter[i + 1] == '/');
        if (!alone) return "wildcard not alone in its level";
        if (filter[i] == '#' && i + 1 != length) return "\"#\" not the last level";
    }
    return nullptr;
}

bool mqtt3_share_split(const char *text, std::size_t length, sub_share_parts *parts, const char **rule) {
    static constexpr std::string_view prefix = "$share/";
    const std::string_view all(text, length);
    if (!all.starts_with(prefix)) return false;
    const std::string_view rest = all.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    *parts = {rest.substr(0, slash), slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1)};
    *rule = nullptr;
    if (parts->name.empty()) {
        *rule = "shared subscription without a name";
    } else if (parts->name.find_first_of("+#") != std::string_view::npos) {
        *rule = "wildcard in a shared subscription's name";
    } else if (slash == std::string_view::npos || parts->filter.empty()) {
        *rule = "shared subscription without a filter";
    }
    return true;
}

// ---- building and pruning ------------------------------------------------------

static sub_node *new_node(std::string_view level) {
    auto *node = static_cast<sub_node *>(mqtt3_mem_calloc(1, sizeof(sub_node)));
    if (!node) return nullptr;
    node->level = static_cast<char *>(mqtt3_mem_malloc(level.size() + 1));
    if (!node->level) {
        mqtt3_mem_free(node);
        return nullptr;
    }
    std::memcpy(node->level, level.data(), level.size());
    node->level[level.size()] = '\0';
    return node;
}

// ---- the index of a node's children ---------------------------------------------

// Children a node may have before they are indexed: below it a scan of the siblings is
// as quick as a lookup.
static constexpr std::uint32_t sub_index_threshold = 16;

static std::uint32_t level_hash(std::string_view level) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : level)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

static sub_node *index_find(const sub_child_index *index, std::string_view level) {
    const std::uint32_t mask = index->capacity - 1;
    for (std::uint32_t at = level_hash(level) & mask;; at = (at + 1) & mask) {
        sub_node *node = index->slots[at];
        if (!node || level_is(node->level, level)) return node;
    }
}

// Puts node into slots known to have room.
static void index_put(sub_node **slots, std::uint32_t capacity, sub_node *node) {
    std::uint32_t at = level_hash(node->level) & (capacity - 1);
    while (slots[at])
        at = (at + 1) & (capacity - 1);
    slots[at] = node;
}

// Enters a new child of the indexed node, growing the slots when half full. False when
// out of memory, with nothing changed.
static bool index_add(sub_child_index *index, sub_node *node) {
    if ((index->count + 1) * 2 > index->capacity) {
        const std::uint32_t capacity = index->capacity * 2;
        auto *slots = static_cast<sub_node **>(mqtt3_mem_calloc(capacity, sizeof(sub_node *)));
        if (!slots) return false;
        for (std::uint32_t i = 0; i < index->capacity; i++) {
            if (index->slots[i]) index_put(slots, capacity, index->slots[i]);
        }
        mqtt3_mem_free(index->slots);
        index->slots = slots;
        index->capacity = capacity;
    }
    index_put(index->slots, index->capacity, node);
    index->count++;
    return true;
}

// Takes node out, moving back the entries behind it so that no lookup stops short.
static void index_remove(sub_child_index *index, const sub_node *node) {
    const std::uint32_t mask = index->capacity - 1;
    std::uint32_t at = level_hash(node->level) & mask;
    while (index->slots[at] != node)
        at = (at + 1) & mask;
    index->slots[at] = nullptr;
    index->count--;
    for (std::uint32_t next = (at + 1) & mask; index->slots[next]; next = (next + 1) & mask) {
        sub_node *moved = index->slots[next];
        const std::uint32_t home = level_hash(moved->level) & mask;
        // moved may fill the hole unless its home lies after the hole, up to next.
        if (((next - home) & mask) >= ((next - at) & mask)) {
            index->slots[at] = moved;
            index->slots[next] = nullptr;
            at = next;
        }
    }
    if (index->last == node) index->last = nullptr;
}

static void index_free(sub_node *node) {
    if (!node->index) return;
    mqtt3_mem_free(node->index->slots);
    mqtt3_mem_free(node->index);
    node->index = nullptr;
}

// Indexes the children of node, which has at least sub_index_threshold; false when out
// of memory, the node then staying without one.
static bool index_build(sub_node *node, sub_node *last) {
    auto *index = static_cast<sub_child_index *>(mqtt3_mem_calloc(1, sizeof(sub_child_index)));
    if (!index) return false;
    index->capacity = sub_index_threshold * 4;
    index->slots = static_cast<sub_node **>(mqtt3_mem_calloc(index->capacity, sizeof(sub_node *)));
    if (!index->slots) {
        mqtt3_mem_free(index);
        return false;
    }
    for (sub_node *child = node->children; child; child = child->next) {
        if (!index_add(index, child)) {
            mqtt3_mem_free(index->slots);
            mqtt3_mem_free(index);
            return false;
        }
    }
    index->last = last;
    node->index = index;
    return true;
}

// The child of node at level, or null: a lookup once the node is indexed.
static sub_node *child_named(const sub_node *node, std::string_view level) {
    if (node->index) return index_find(node->index, level);
    for (sub_node *child = node->children; child; child = child->next) {
        if (level_is(child->level, level)) return child;
    }
    return nullptr;
}

// The child of node at level, made at the end of its children where missing; null when
// out of memory.
static sub_node *child_made(sub_node *node, std::string_view level) {
    if (sub_child_index *index = node->index) {
        if (sub_node *found = index_find(index, level)) return found;
        sub_node **link = &node->children;
        if (index->last) {
            link = &index->last->next;
        } else {
            while (*link)
                link = &(*link)->next;
        }
        sub_node *made = new_node(level);
        if (!made) return nullptr;
        if (!index_add(index, made)) {
            mqtt3_mem_free(made->level);
            mqtt3_mem_free(made);
            return nullptr;
        }
        *link = made;
        index->last = made;
        return made;
    }
    sub_node **link = &node->children;
    std::uint32_t scanned = 0;
    while (*link && !level_is((*link)->level, level)) {
        link = &(*link)->next;
        scanned++;
    }
    if (*link) return *link;
    *link = new_node(level);
    if (!*link) return nullptr;
    // Without memory for the index the node goes on unindexed; it is tried again with
    // the next child.
    if (scanned + 1 >= sub_index_threshold) (void)index_build(node, *link);
    return *link;
}

// The node of the exact path below home, made where missing; null when out of memory
// (the nodes made so far stay, to be pruned by a later walk).
static sub_node *make_path(sub_node *home, level_span levels) {
    sub_node *node = home;
    for (const std::string_view level : levels) {
        node = child_made(node, level);
        if (!node) return nullptr;
    }
    return node;
}

static bool node_is_empty(const sub_node *node) {
    return !node->children && !node->subscribers && !node->retained_msg && !node->shared;
}

// Unlinks the empty node at *link, a child of parent, and frees it.
static void prune_at(sub_node **link, sub_node *parent) {
    sub_node *node = *link;
    if (parent->index) index_remove(parent->index, node);
    *link = node->next;
    index_free(node);
    mqtt3_mem_free(node->level);
    mqtt3_mem_free(node);
}

// The figures behind mqtt3_sub_count and mqtt3_retained_count.
static struct {
    std::int32_t subscriptions;
    std::int32_t retained;
} tree_counts;

std::int32_t mqtt3_sub_count() { return tree_counts.subscriptions; }
std::int32_t mqtt3_retained_count() { return tree_counts.retained; }

// Unlinks leaf from the list at *head, a node's subscribers or a group's members.
static void unlink_leaf(sub_leaf **head, sub_leaf *leaf) {
    tree_counts.subscriptions--;
    leaf->context->subscriptions--;
    if (leaf->prev) {
        leaf->prev->next = leaf->next;
    } else {
        *head = leaf->next;
    }
    if (leaf->next) leaf->next->prev = leaf->prev;
    mqtt3_mem_free(leaf);
}

// The group's member goes; the round goes on with the member after it.
static void unlink_member(sub_share_group *group, sub_leaf *leaf) {
    if (group->cursor == leaf) group->cursor = leaf->prev;
    unlink_leaf(&group->members, leaf);
}

static void free_group(sub_share_group *group) {
    while (sub_leaf *leaf = group->members) {
        group->members = leaf->next;
        mqtt3_mem_free(leaf);
        tree_counts.subscriptions--;
    }
    mqtt3_mem_free(group->name);
    mqtt3_mem_free(group);
}

// Frees the group at *link when it has no member left.
static void prune_group(sub_share_group **link) {
    sub_share_group *group = *link;
    if (group->members) return;
    *link = group->next;
    free_group(group);
}

// The link to the node's group of that name, or to the end of its groups.
static sub_share_group **find_group(sub_node *node, std::string_view name) {
    sub_share_group **link = &node->shared;
    while (*link && !level_is((*link)->name, name))
        link = &(*link)->next;
    return link;
}

// Adding knows a client by its identifier, so a returning session finds its place.
static bool same_client(const client_context *a, const client_context *b) {
    if (a == b) return true;
    return a->core.id && b->core.id && std::strcmp(a->core.id, b->core.id) == 0;
}

// The subscription a client asks for, as mqtt3_sub_add5 takes it.
struct sub_request {
    client_context *context;
    int qos;
    std::uint8_t options;
    std::uint32_t identifier;
};

// Subscribes the request's client in the list at *head, or gives its subscription
// there the request's QoS and options; *existed tells which.
static int add_leaf(sub_leaf **head, const sub_request &request, bool *existed) {
    sub_leaf *last = nullptr;
    for (sub_leaf *leaf = *head; leaf; leaf = leaf->next) {
        if (same_client(leaf->context, request.context)) {
            leaf->qos = static_cast<std::uint8_t>(request.qos);
            leaf->options = request.options;
            leaf->identifier = request.identifier;
            *existed = true;
            return rc_success;
        }
        last = leaf;
    }
    auto *leaf = static_cast<sub_leaf *>(mqtt3_mem_calloc(1, sizeof(sub_leaf)));
    if (!leaf) return rc_nomem;
    leaf->context = request.context;
    request.context->subscriptions++;
    leaf->qos = static_cast<std::uint8_t>(request.qos);
    leaf->options = request.options;
    leaf->identifier = request.identifier;
    leaf->prev = last;
    tree_counts.subscriptions++;
    if (last) {
        last->next = leaf;
    } else {
        *head = leaf;
    }
    return rc_success;
}

// The group of that name on node, made at the end of its groups when missing.
static sub_share_group *make_group(sub_node *node, std::string_view name) {
    sub_share_group **link = find_group(node, name);
    if (*link) return *link;
    auto *group = static_cast<sub_share_group *>(mqtt3_mem_calloc(1, sizeof(sub_share_group)));
    char *text = group ? static_cast<char *>(mqtt3_mem_malloc(name.size() + 1)) : nullptr;
    if (!text) {
        mqtt3_mem_free(group);
        return nullptr;
    }
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    group->name = text;
    *link = group;
    return group;
}

// share: the group's name for a shared subscription; a null data() for a plain one.
static int add_subscription(const sub_request &request, std::string_view filter, std::string_view share, sub_node *root,
                            bool *existed) {
    KX_ASSERT(root);
    bool had = false;
    if (!existed) existed = &had;
    *existed = false;
    // The levels are views into a terminated text, which the filter of a shared one is
    // only as the tail of its whole text.
    KX_ASSERT(filter.data()[filter.size()] == '\0');
    const topic_home home = choose_home(filter.data());
    if (home.rest[0] == '\0') return rc_success;
    topic_levels levels;
    if (!levels.split(home.rest)) return rc_nomem;
    sub_node *top = find_home(root, home.level);
    if (!top) return rc_success;
    sub_node *node = make_path(top, levels.all());
    if (!node) return rc_nomem;
    if (!share.data()) return add_leaf(&node->subscribers, request, existed);
    sub_share_group *group = make_group(node, share);
    if (!group) return rc_nomem;
    const int rc = add_leaf(&group->members, request, existed);
    if (rc != rc_success) prune_group(find_group(node, share));
    return rc;
}

int mqtt3_sub_add(client_context *context, const char *sub, int qos, sub_node *root) {
    KX_ASSERT(sub);
    return add_subscription({context, qos, 0, 0}, sub, {}, root, nullptr);
}

int mqtt3_sub_add5(client_context *context, const char *sub, int qos, std::uint8_t options, std::uint32_t identifier,
                   sub_node *root, bool *existed) {
    KX_ASSERT(sub);
    const std::size_t length = std::strlen(sub);
    sub_share_parts share{};
    const char *rule = nullptr;
    if (!mqtt3_share_split(sub, length, &share, &rule)) {
        return add_subscription({context, qos, options, identifier}, {sub, length}, {}, root, existed);
    }
    if (rule) return rc_invalid;
    return add_subscription({context, qos, options, identifier}, share.filter, share.name, root, existed);
}

// Removes context's subscription at node, to the group named share when share.data()
// is set; true when there was one.
static bool remove_leaf(sub_node *node, const client_context *context, std::string_view share) {
    if (share.data()) {
        sub_share_group **link = find_group(node, share);
        if (!*link) return false;
        for (sub_leaf *leaf = (*link)->members; leaf; leaf = leaf->next) {
            if (leaf->context != context) continue;
            unlink_member(*link, leaf);
            prune_group(link);
            return true;
        }
        return false;
    }
    for (sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
        if (leaf->context == context) {
            unlink_leaf(&node->subscribers, leaf);
            return true;
        }
    }
    return false;
}

static void prune_if_empty(sub_node **link, sub_node *parent) {
    if (node_is_empty(*link)) prune_at(link, parent);
}

// Removes context's subscription at the path of the levels, then prunes the nodes of
// that path that are left empty, deepest first. The frame is the index of the level
// that the list's nodes are matched against.
struct remove_visitor {
    struct frame {
        std::size_t index;
        sub_node *parent;  // whose children the list is
    };
    static constexpr bool prunes = true;
    level_span levels;
    const client_context *context;
    std::string_view share;
    bool *existed;

    walk_step enter(sub_node **link, const frame &list, std::size_t, frame *below) const {
        sub_node *node = *link;
        if (!level_is(node->level, levels[list.index])) return walk_step::skip;
        if (list.index + 1 < levels.size()) {
            *below = {list.index + 1, node};
            return walk_step::descend;
        }
        if (remove_leaf(node, context, share)) *existed = true;
        prune_if_empty(link, list.parent);
        return walk_step::skip;
    }
    void leave(sub_node **link, const frame &list, std::size_t) const { prune_if_empty(link, list.parent); }
};

static int remove_subscription(client_context *context, const char *filter, std::string_view share, sub_node *root,
                               bool *existed) {
    KX_ASSERT(root);
    KX_ASSERT(filter);
    bool had = false;
    if (!existed) existed = &had;
    *existed = false;
    const topic_home home = choose_home(filter);
    topic_levels levels;
    if (!levels.split(home.rest)) return rc_nomem;
    sub_node *top = find_home(root, home.level);
    if (!top) return rc_success;
    if (levels.all().empty()) {
        *existed = remove_leaf(top, context, share);
    } else {
        remove_visitor visitor{levels.all(), context, share, existed};
        (void)sub_tree_walk<sub_node>(&top->children, {0, top}, visitor);  // it never stops
    }
    return rc_success;
}

int mqtt3_sub_remove(client_context *context, const char *sub, sub_node *root) {
    return remove_subscription(context, sub, {}, root, nullptr);
}

int mqtt3_sub_remove5(client_context *context, const char *sub, sub_node *root, bool *existed) {
    KX_ASSERT(sub);
    sub_share_parts share{};
    const char *rule = nullptr;
    if (!mqtt3_share_split(sub, std::strlen(sub), &share, &rule)) {
        return remove_subscription(context, sub, {}, root, existed);
    }
    if (existed) *existed = false;
    if (rule) return rc_invalid;
    return remove_subscription(context, share.filter.data(), share.name, root, existed);
}

static void drop_leaves(sub_node *node, const client_context *context) {
    for (sub_leaf *leaf = node->subscribers; leaf;) {
        sub_leaf *next = leaf->next;
        if (leaf->context == context) unlink_leaf(&node->subscribers, leaf);
        leaf = next;
    }
    for (sub_share_group **link = &node->shared; *link;) {
        sub_share_group *group = *link;
        for (sub_leaf *leaf = group->members; leaf;) {
            sub_leaf *next = leaf->next;
            if (leaf->context == context) unlink_member(group, leaf);
            leaf = next;
        }
        if (group->members) {
            link = &group->next;
        } else {
            prune_group(link);
        }
    }
}

// Drops context's subscriptions at every node of a walk and prunes the nodes left empty.
struct drop_visitor {
    struct frame {
        sub_node *parent;  // whose children the list is
    };
    static constexpr bool prunes = true;
    const client_context *context;

    walk_step enter(sub_node **link, const frame &, std::size_t, frame *below) const {
        drop_leaves(*link, context);
        *below = {*link};
        return walk_step::descend;
    }
    void leave(sub_node **link, const frame &list, std::size_t) const { prune_if_empty(link, list.parent); }
};

int mqtt3_subs_drop_client(client_context *context, sub_node *root) {
    // A client that holds no subscription costs no walk of the tree, however large.
    // Debug builds walk anyway, and the count must come out at 0: none was missed.
#ifdef NDEBUG
    if (context->subscriptions == 0) return rc_success;
#endif
    // The top-level nodes stay, whatever is left below them.
    drop_visitor visitor{context};
    for (sub_node *top = root; top; top = top->next) {
        drop_leaves(top, context);
        (void)sub_tree_walk<sub_node>(&top->children, {top}, visitor);  // it never stops
    }
#ifndef NDEBUG
    KX_ASSERT(context->subscriptions == 0);
#endif
    return rc_success;
}

// ---- matching ------------------------------------------------------------------

struct delivery {
    broker_db *db;
    const char *origin_id;  // null: retained slots only
    const char *topic;
    int qos;
    int retain;
    stored_message *stored;
    bool dollar;  // the topic begins with "$"
};

// A wildcard node's slot only mirrors the retained message of some topic below it, so
// it is no retained message of its own in the count.
static bool holds_own_retained(const sub_node *node) { return !is_plus(node->level) && !is_hash(node->level); }

static void set_retained(sub_node *node, stored_message *stored) {
    stored_message *previous = node->retained_msg;
    const int own = holds_own_retained(node) ? 1 : 0;
    // An empty retained payload clears the slot but is still delivered.
    if (stored->payload_len) {
        stored->use_count++;
        node->retained_msg = stored;
        if (!previous) tree_counts.retained += own;
    } else {
        node->retained_msg = nullptr;
        if (previous) tree_counts.retained -= own;
    }
    // The new holder counts first, so a slot that takes its own message again never
    // lets it drop to nothing in between.
    if (previous) mqtt3_db_message_release(previous);
}

static bool is_origin(const client_context *context, const char *origin_id) {
    return context->core.id && std::strcmp(context->core.id, origin_id) == 0;
}

// Enters one delivery of stored in context's list, at qos, with the subscription's
// identifier; retain and shared mark the entry when it was made. False when a full or
// failing list lost this delivery (and only this one).
static bool enter_delivery(client_context *context, int qos, bool retain, bool shared, stored_message *stored,
                           std::uint32_t identifier) {
    const client_message *before = context->queued_tail;
    // Entered as an ordinary delivery, so that the output bound holds it like any other;
    // the result says no more than whether the entry was made. The store gives it an
    // identifier when it goes in flight.
    (void)mqtt3_db_message_insert(context, 0, flow_out, qos, false, stored, identifier);
    client_message *entry = context->queued_tail;
    if (entry == before) return false;
    entry->retain = retain ? 1 : 0;
    entry->shared = shared ? 1 : 0;
    return true;
}

// Delivers the job's message to the subscription leaf of context, which may read it.
// Inlined, so the walk over plain subscribers pays no call per delivery.
[[gnu::always_inline]] static inline void deliver_to(const delivery &job, client_context *context, const sub_leaf *leaf,
                                                     bool shared) {
    const int qos = job.qos < leaf->qos ? job.qos : leaf->qos;
    // Established subscriptions get RETAIN 0, unless they asked to see it as published.
    const bool retain = job.retain && (leaf->options & so_retain_as_published);
    // A publisher's own copy waits for the end of the pass as before, so that the
    // acknowledgement queued after this walk still goes out ahead of it.
    if (qos == 0 && !retain && !is_origin(context, job.origin_id) &&
        mqtt3_db_deliver_now(job.db, context, job.stored, leaf->identifier)) {
        return;
    }
    (void)enter_delivery(context, qos, retain, shared, job.stored, leaf->identifier);  // a loss is this copy's alone
}

// wild_first: the node was reached through a wildcard in the first level, which a
// 3.1.1 subscriber's filter may not use to match a "$" topic [MQTT-4.7.2-1].
// only_311: the node is a "#" reached as the parent level of the topic, which only a
// 3.1.1 subscriber's filter matches ("a/#" takes "a" too).
static void serve_leaves(const delivery &job, sub_node *node, bool wild_first, bool only_311) {
    const bool guard_dollar = job.dollar && wild_first;
    for (sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
        client_context *context = leaf->context;
        if (guard_dollar && kx_strict_rules(context)) continue;
        if (only_311 && !kx_strict_rules(context)) continue;
        // A publication never goes back to the bridge it came in on, nor to a
        // subscription that asked for none of its own.
        if (context->bridge && is_origin(context, job.origin_id)) continue;
        if ((leaf->options & so_no_local) && is_origin(context, job.origin_id)) continue;
        // Access decisions fail closed: an error of the check refuses like a denial.
        if (mqtt3_topic_access_check(job.db, context, job.topic, acl_read) != rc_success) continue;
        deliver_to(job, context, leaf, false);
    }
}

// The member of group that takes the next message on topic, in turn after the last
// one chosen: the first connected one that may read the topic, else the first that may
// (a session away, which gets it on its return); never exclude. Null when none may.
static sub_leaf *choose_member(broker_db *db, sub_share_group *group, const char *topic, const client_context *exclude,
                               bool connected_only) {
    sub_leaf *start = group->cursor && group->cursor->next ? group->cursor->next : group->members;
    sub_leaf *fallback = nullptr;
    sub_leaf *leaf = start;
    do {
        client_context *context = leaf->context;
        if (context != exclude && mqtt3_topic_access_check(db, context, topic, acl_read) == rc_success) {
            if (context->core.socket_fd != -1) return leaf;
            if (!fallback) fallback = leaf;
        }
        leaf = leaf->next ? leaf->next : group->members;
    } while (leaf != start);
    return connected_only ? nullptr : fallback;
}

// Each shared group of the node takes the message once, by one of its members. Its
// members speak level 5, whose filters pass over "$" topics with a leading wildcard.
static void serve_groups(const delivery &job, sub_node *node, bool wild_first) {
    if (job.dollar && wild_first) return;
    for (sub_share_group *group = node->shared; group; group = group->next) {
        sub_leaf *member = choose_member(job.db, group, job.topic, nullptr, false);
        if (!member) continue;
        group->cursor = member;
        deliver_to(job, member->context, member, true);
    }
}

// The "#" child of node that matches node's own level too ("a/#" takes "a"), or null.
static sub_node *parent_match(sub_node *node) {
    sub_node *hash = child_named(node, "#");
    return hash && !hash->children ? hash : nullptr;
}

static void deliver_at(const delivery &job, sub_node *node, bool wild_first) {
    if (job.retain) set_retained(node, job.stored);
    if (!job.origin_id) return;
    serve_leaves(job, node, wild_first, false);
    if (node->shared) serve_groups(job, node, wild_first);
    // The parent-level match leaves the "#" node's retained slot as it was.
    if (!node->children) return;
    if (sub_node *hash = parent_match(node)) {
        if (hash->subscribers) serve_leaves(job, hash, wild_first, true);
        if (hash->shared) serve_groups(job, hash, wild_first);
    }
}

// Visits every node of a walk that matches the topic's levels with at(node,
// wild_first), which answers false to end the walk. The frame holds the level that the
// list's nodes are matched against, with its index and whether it is the last, so that
// the scan of a list reads nothing else; and whether the path to the list went through
// a wildcard in the first level.
template <typename Action>
struct match_visitor {
    struct frame {
        const char *level;  // levels[index], by its parts: the frame stays trivial
        std::uint32_t length;
        std::uint32_t index;
        bool last;
        bool wild_first;
        const sub_node *only;  // a keyed visit: this node of the list, then no further
        std::string_view text() const { return {level, length}; }
    };
    static constexpr bool prunes = false;
    // Keyed visits nest one call deeper each; past this many levels of indexed nodes a
    // list is scanned instead, so no topic can run the machine stack out.
    static constexpr std::uint32_t keyed_nesting_limit = 64;
    Action &action;
    level_span levels;
    std::uint32_t nesting = 0;
    bool stopped = false;

    frame at(std::size_t index, bool wild_first) const {
        const std::string_view level = levels[index];
        return {level.data(),
                static_cast<std::uint32_t>(level.size()),
                static_cast<std::uint32_t>(index),
                index + 1 == levels.size(),
                wild_first,
                nullptr};
    }

    // The children of an indexed node that list's level can match, each by a lookup:
    // the level itself, "+" and "#". False when the action stopped the walk.
    bool visit_keyed(sub_node *parent, const frame &list, std::size_t depth) {
        nesting++;
        sub_node *const candidates[] = {index_find(parent->index, list.text()), index_find(parent->index, "+"),
                                        index_find(parent->index, "#")};
        for (std::size_t i = 0; i < 3; i++) {
            sub_node *const candidate = candidates[i];
            // A level that is itself "+" or "#" finds the same node twice.
            if (!candidate || (i > 0 && candidate == candidates[0])) continue;
            frame one = list;
            one.only = candidate;
            sub_node *start = candidate;
            (void)sub_tree_walk<sub_node>(&start, one, *this, depth);
            if (stopped) break;
        }
        nesting--;
        return !stopped;
    }

    walk_step enter(sub_node *node, const frame &list, std::size_t depth, frame *below) {
        if (list.only && node != list.only) return walk_step::stop;  // the one node is done
        // A split never yields an empty level, so its first byte is there to read.
        const char *const name = node->level;
        if (!may_match(name, list.level[0])) return walk_step::skip;
        const bool exact = level_is(name, list.text());
        // Every deeper frame lies below the first-level node chosen here.
        const bool wild_first = list.index == 0 ? !exact : list.wild_first;
        if (exact || is_plus(node->level)) {
            if (list.last) return deliver(node, wild_first) ? walk_step::skip : walk_step::stop;
            *below = at(list.index + 1, wild_first);
            if (node->index && nesting < keyed_nesting_limit) {
                return visit_keyed(node, *below, depth + 1) ? walk_step::skip : walk_step::stop;
            }
            return walk_step::descend;
        }
        if (is_hash(node->level) && !node->children && !deliver(node, wild_first)) return walk_step::stop;
        return walk_step::skip;
    }

  private:
    bool deliver(sub_node *node, bool wild_first) {
        if (action(node, wild_first)) return true;
        stopped = true;
        return false;
    }
};

// Runs the match below top, the whole first level by lookups when top is indexed.
template <typename Action>
static void match_below(sub_node *top, match_visitor<Action> &visitor) {
    if (top->index) {
        (void)visitor.visit_keyed(top, visitor.at(0, false), 0);
    } else {
        (void)sub_tree_walk<sub_node>(&top->children, visitor.at(0, false), visitor);
    }
}

// Topics of up to this many levels are matched by match_levels, whose depth of calls is
// the topic's; deeper ones by the walk, whose frames keep the machine stack flat.
static constexpr std::size_t match_recursion_limit = 64;

// Calls action(node, wild_first) for every node below parent that matches the levels
// from index on, in the walk's order: siblings in order, each before its children; the
// children of an indexed node by lookups, the level's own first, then "+", then "#".
// False when the action stopped it. wild_first: the path went through a wildcard in the
// first level.
template <typename Action>
static bool match_levels(sub_node *parent, level_span levels, std::size_t index, bool wild_first, Action &action) {
    const std::string_view level = levels[index];
    const bool last = index + 1 == levels.size();
    // A node that the level or "+" selects: matched at the last level, else searched below.
    auto take = [&](sub_node *node, bool exact) {
        const bool wild = index == 0 ? !exact : wild_first;
        if (last) return action(node, wild);
        return !node->children || match_levels(node, levels, index + 1, wild, action);
    };
    // A "#" with no children below takes the rest of the topic.
    auto take_rest = [&](sub_node *node) { return node->children || action(node, index == 0 || wild_first); };
    if (const sub_child_index *children = parent->index) {
        sub_node *const exact = index_find(children, level);
        sub_node *const plus = index_find(children, "+");
        sub_node *const hash = index_find(children, "#");
        // A level that is itself "+" or "#" finds the same node twice.
        if (exact && !take(exact, true)) return false;
        if (plus && plus != exact && !take(plus, false)) return false;
        return !hash || hash == exact || take_rest(hash);
    }
    for (sub_node *node = parent->children; node; node = node->next) {
        const char *const name = node->level;
        if (!may_match(name, level[0])) continue;
        const bool exact = level_is(name, level);
        if (exact || is_plus(name)) {
            if (!take(node, exact)) return false;
        } else if (is_hash(name) && !take_rest(node)) {
            return false;
        }
    }
    return true;
}

// Runs action over the nodes below top that match levels, which are not empty.
template <typename Action>
static void match_from(sub_node *top, level_span levels, Action &action) {
    if (levels.size() <= match_recursion_limit) {
        (void)match_levels(top, levels, 0, false, action);
        return;
    }
    match_visitor<Action> visitor{action, levels};
    match_below(top, visitor);
}

int mqtt3_sub_search(broker_db *db, sub_node *root, const char *origin_id, const char *topic, int qos, int retain,
                     stored_message *stored) {
    KX_ASSERT(root);
    KX_ASSERT(topic);
    const topic_home home = choose_home(topic);
    topic_levels levels;
    if (!levels.split(home.rest)) return rc_nomem;
    if (levels.all().empty()) return rc_success;
    // "$SYS/" topics have a home of their own, which no leading wildcard reaches.
    const delivery job{db, origin_id, topic, qos, retain, stored, home.level.empty() && topic[0] == '$'};
    for (sub_node *top = root; top; top = top->next) {
        if (!level_is(top->level, home.level)) continue;
        // The exact topic's node must exist to take the retained message; without
        // memory for it only the existing matching nodes are updated.
        if (retain) (void)make_path(top, levels.all());
        auto deliver = [&job](sub_node *node, bool wild_first) {
            deliver_at(job, node, wild_first);
            return true;
        };
        match_from(top, levels.all(), deliver);  // it never stops
    }
    return rc_success;
}

// ---- shared deliveries of a member that went away ------------------------------

// The group on node, or on its parent-level "#", that has context as a member; null
// when none.
static sub_share_group *group_of(sub_node *node, const client_context *context) {
    for (sub_node *holder : {node, node->children ? parent_match(node) : nullptr}) {
        if (!holder) continue;
        for (sub_share_group *group = holder->shared; group; group = group->next) {
            for (const sub_leaf *leaf = group->members; leaf; leaf = leaf->next) {
                if (leaf->context == context) return group;
            }
        }
    }
    return nullptr;
}

// Gives the entry of context to another connected member of a group of context's that
// matches its topic; false when there is none, or its list took no more.
static bool hand_over(broker_db *db, client_context *context, const client_message *msg) {
    stored_message *stored = msg->stored;
    const topic_home home = choose_home(stored->topic);
    topic_levels levels;
    if (!levels.split(home.rest) || levels.all().empty()) return false;
    bool moved = false;
    auto try_group = [&](sub_node *node, bool) {
        sub_share_group *group = group_of(node, context);
        if (!group) return true;
        sub_leaf *member = choose_member(db, group, stored->topic, context, true);
        if (!member) return true;
        group->cursor = member;
        const int qos = stored->qos < member->qos ? stored->qos : member->qos;
        // A member with no room leaves the delivery with the session it was meant for.
        moved = enter_delivery(member->context, qos, msg->retain, true, stored, member->identifier);
        return false;
    };
    for (sub_node *top = db->sub_root.children; top && !moved; top = top->next) {
        if (!level_is(top->level, home.level)) continue;
        match_from(top, levels.all(), try_group);
    }
    return moved;
}

// A QoS 1 delivery until its PUBACK, a QoS 2 one until its PUBLISH went out.
static bool may_move(const client_message *msg) {
    if (msg->flow != flow_out || !msg->shared) return false;
    if (msg->qos == 1) return msg->state == ms_publish1_due || msg->state == ms_puback_awaited || msg->state == ms_held;
    return msg->qos == 2 && (msg->state == ms_publish2_due || msg->state == ms_held);
}

int mqtt3_sub_share_reassign(broker_db *db, client_context *context) {
    KX_ASSERT(db);
    KX_ASSERT(context);
    int moved = 0;
    for (client_message *msg = context->queued_messages; msg;) {
        client_message *next = msg->next;
        // The new member's entry holds the stored message before this one lets it go.
        if (may_move(msg) && hand_over(db, context, msg)) {
            mqtt3_db_message_discard(context, msg);  // by the entry: a waiting one has no identifier yet
            moved++;
        }
        msg = next;
    }
    return moved;
}

// ---- retained messages for a new subscription ----------------------------------

struct retained_send {
    broker_db *db;
    client_context *context;
    int qos;
    std::uint32_t sub_id;
    bool guard_dollar;  // a 3.1.1 subscriber below the "" home: see retained_visitor
    bool parent_match;  // a 3.1.1 subscriber: a last "#" also matches the level above it
};

static void send_retained(const retained_send &job, const sub_node *node) {
    stored_message *retained = node->retained_msg;
    if (!retained) return;
    if (mqtt3_topic_access_check(job.db, job.context, retained->topic, acl_read) != rc_success) return;
    const int qos = retained->qos < job.qos ? retained->qos : job.qos;
    (void)mqtt3_db_message_insert(job.context, 0, flow_out, qos, true, retained, job.sub_id);
}

// Sends the retained messages of every non-wildcard node of a walk that the filter's
// levels select; a last "#" takes a whole subtree, parents first. The frame holds the
// filter level that the list's nodes are matched against, with its index and whether
// it is the last.
struct retained_visitor {
    struct frame {
        const char *level;  // levels[index], by its parts: the frame stays trivial
        std::uint32_t length;
        std::uint32_t index;
        bool last;
        const sub_node *only;  // a keyed visit: this node of the list, then no further
        std::string_view text() const { return {level, length}; }
    };
    static constexpr bool prunes = false;
    const retained_send &job;
    level_span levels;

    frame at(std::size_t index) const {
        const std::string_view level = levels[index];
        return {level.data(), static_cast<std::uint32_t>(level.size()), static_cast<std::uint32_t>(index),
                index + 1 == levels.size(), nullptr};
    }

    // The list below an indexed parent, for a filter level that names one child: that
    // child alone, by a lookup. False when the list has to be walked.
    bool visit_keyed(const sub_node *parent, const frame &list, std::size_t depth) {
        const std::string_view level = list.text();
        if (!parent->index || level == "+" || level == "#") return false;
        sub_node *const child = index_find(parent->index, level);
        if (child) {
            frame one = list;
            one.only = child;
            (void)sub_tree_walk<const sub_node>(&child, one, *this, depth);  // ends after its one node
        }
        return true;
    }

    walk_step enter(const sub_node *node, const frame &list, std::size_t depth, frame *below) {
        if (list.only && node != list.only) return walk_step::stop;  // the one node is done
        // Slots on wildcard nodes are kept, but a subscriber gets each topic once.
        if (topic_has_wildcard(node->level)) return walk_step::skip;
        const std::string_view level = list.text();
        // A 3.1.1 subscriber's leading wildcard passes over "$" topics [MQTT-4.7.2-1].
        if (job.guard_dollar && depth == 0 && node->level[0] == '$' && (level == "#" || level == "+")) {
            return walk_step::skip;
        }
        if (list.last && level == "#") {
            send_retained(job, node);
            *below = list;
            below->only = nullptr;
            return walk_step::descend;
        }
        if (!level_is(node->level, level) && level != "+") return walk_step::skip;
        if (list.last) {
            send_retained(job, node);
            return walk_step::skip;
        }
        *below = at(list.index + 1);
        // A 3.1.1 filter "a/#" takes "a" itself, before the levels below it.
        if (job.parent_match && below->last && below->text() == "#") send_retained(job, node);
        return visit_keyed(node, *below, depth + 1) ? walk_step::skip : walk_step::descend;
    }
};

int mqtt3_retain_queue(broker_db *db, client_context *context, const char *sub, int qos, std::uint32_t sub_id) {
    KX_ASSERT(db);
    KX_ASSERT(context);
    KX_ASSERT(sub);
    const topic_home home = choose_home(sub);
    topic_levels levels;
    if (!levels.split(home.rest)) return rc_nomem;
    const sub_node *top = find_home(db->sub_root.children, home.level);
    if (!top || levels.all().empty()) return rc_success;
    const bool guard_dollar = kx_strict_rules(context) && home.level.empty();
    const retained_send job{db, context, qos, sub_id, guard_dollar, kx_strict_rules(context)};
    retained_visitor visitor{job, levels.all()};
    if (!visitor.visit_keyed(top, visitor.at(0), 0)) {
        (void)sub_tree_walk<const sub_node>(&top->children, visitor.at(0), visitor);  // it never stops
    }
    return rc_success;
}

// ---- dump and release ----------------------------------------------------------

static void print_line(const sub_node *node, int depth) {
    std::printf("%*s%s", depth * 2, "", node->level);
    for (const sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
        std::printf(" (%s, %d)", kx_client_id(leaf->context->core.id), leaf->qos);
    }
    for (const sub_share_group *group = node->shared; group; group = group->next) {
        std::printf(" [$share/%s", group->name);
        for (const sub_leaf *leaf = group->members; leaf; leaf = leaf->next) {
            std::printf(" (%s, %d)", kx_client_id(leaf->context->core.id), leaf->qos);
        }
        std::printf("]");
    }
    if (node->retained_msg) std::printf(" (r)");
    std::printf("\n");
}

// Prints every node of a walk, the first list's nodes at first_depth.
struct print_visitor {
    struct frame {};
    static constexpr bool prunes = false;
    int first_depth;

    walk_step enter(const sub_node *node, const frame &, std::size_t depth, frame *) const {
        print_line(node, first_depth + static_cast<int>(depth));
        return walk_step::descend;
    }
};

void mqtt3_sub_tree_print(sub_node *node, int depth) {
    KX_ASSERT(node);
    print_line(node, depth);
    print_visitor visitor{depth + 1};
    (void)sub_tree_walk<const sub_node>(&node->children, {}, visitor);  // it never stops
    std::fflush(stdout);
}

void mqtt3_sub_tree_free(sub_node *root) {
    // Children are spliced in front of their parent, which is freed when it comes round
    // again with none: no recursion, however deep the tree.
    sub_node *work = root;
    while (work) {
        sub_node *node = work;
        if (sub_node *children = node->children) {
            node->children = nullptr;
            sub_node *last = children;
            while (last->next)
                last = last->next;
            last->next = node;
            work = children;
            continue;
        }
        work = node->next;
        while (sub_leaf *leaf = node->subscribers) {
            node->subscribers = leaf->next;
            mqtt3_mem_free(leaf);
            tree_counts.subscriptions--;
        }
        while (sub_share_group *group = node->shared) {
            node->shared = group->next;
            free_group(group);
        }
        if (node->retained_msg) {
            mqtt3_db_message_release(node->retained_msg);
            if (holds_own_retained(node)) tree_counts.retained--;
        }
        index_free(node);
        mqtt3_mem_free(node->level);
        mqtt3_mem_free(node);
    }
}
