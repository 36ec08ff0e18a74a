// The topic tree: subscriptions, matching, retained messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "broker.h"

// Splits text at "/" like strtok into a new token list; rc_nomem leaves *topics null.
[[nodiscard]] int _sub_topic_tokenise(const char *subtopic, sub_token **topics);
void _sub_topic_tokens_free(sub_token *tokens);

// root is the first top-level node (db->sub_root.children) in every call below. With
// added, the subscription's leaf goes there (left alone for a filter that is not filed).
int mqtt3_sub_add(client_context *context, const char *sub, int qos, sub_node *root);
int mqtt3_sub_remove(client_context *context, const char *sub, sub_node *root);

// A shared subscription's text "$share/<name>/<filter>" in its parts.
struct sub_share_parts {
    std::string_view name;
    std::string_view filter;
};
// Whether text of length bytes begins with "$share/", so that a level-5 client means a
// shared subscription by it; then *parts holds its name and filter, and *rule the rule
// the text breaks (an empty name, "+" or "#" in it, no filter), or null.
[[nodiscard]] bool mqtt3_share_split(const char *text, std::size_t length, sub_share_parts *parts, const char **rule);
// mqtt3_sub_add with the level-5 subscription options (so_ bits) and Subscription
// Identifier (0: none), which replace those of the client's subscription to the same
// filter. A text "$share/<name>/<filter>" joins the client to that shared group of the
// filter (made when missing) in place of subscribing to the text itself; rc_invalid when
// it breaks a rule of mqtt3_share_split. *existed (may be null) tells whether the client
// had the subscription already. Also how a saved subscription is restored.
[[nodiscard]] int mqtt3_sub_add5(client_context *context, const char *sub, int qos, std::uint8_t options,
                                 std::uint32_t identifier, sub_node *root, bool *existed);
// mqtt3_sub_remove that knows shared subscriptions as mqtt3_sub_add5 does, and tells in
// *existed whether there was a subscription to remove.
int mqtt3_sub_remove5(client_context *context, const char *sub, sub_node *root, bool *existed);
// The context's connection went away: its QoS 1 deliveries by shared subscriptions still
// unacknowledged, and its QoS 2 ones whose PUBLISH has not gone out, go to another
// connected member of the group they came by, each at that member's QoS and with its
// identifier. What no other connected member can take stays with the session. Returns
// how many moved.
int mqtt3_sub_share_reassign(broker_db *db, client_context *context);
// Matches a publication and queues it to every subscriber that may read it; with a null
// origin_id only the retained slots are updated.
int mqtt3_sub_search(broker_db *db, sub_node *root, const char *origin_id, const char *topic, int qos, int retain,
                     stored_message *stored);
int mqtt3_subs_drop_client(client_context *context, sub_node *root);
void mqtt3_sub_tree_print(sub_node *node, int depth);
// Frees every node below the root with its subscribers, giving back retained counts.
void mqtt3_sub_tree_free(sub_node *root);
// The rule a 3.1.1 topic name of length bytes breaks, or null: well-formed UTF-8
// without U+0000, and no wildcard.
[[nodiscard]] const char *mqtt3_broken_topic_rule(const char *topic, std::size_t length);
// The rule a 3.1.1 topic filter of length bytes breaks, or null: well-formed UTF-8
// without U+0000, not empty, "#" only alone as the last level, "+" only alone in a level.
[[nodiscard]] const char *mqtt3_broken_filter_rule(const char *filter, std::size_t length);
bool topic_has_wildcard(const char *text);
// Subscriptions and filled retained slots in all the trees of this process, for the
// statistics topics; kept as they change, so reading them walks nothing.
[[nodiscard]] std::int32_t mqtt3_sub_count();
[[nodiscard]] std::int32_t mqtt3_retained_count();

// Queues to context every retained message matching the filter sub, at most at qos.
// sub_id is the Subscription Identifier they carry to a level-5 client; 0: none.
int mqtt3_retain_queue(broker_db *db, client_context *context, const char *sub, int qos, std::uint32_t sub_id = 0);

// ---- the walk of the tree ------------------------------------------------------

// What a visitor of sub_tree_walk answers for each node it is shown.
enum class walk_step : std::uint8_t {
    skip,     // not below this node
    descend,  // walk its children next, then leave it
    stop,     // end the whole walk now; nothing further is entered or left
};

// How a walk reaches a node: sub_node ** for a walk that may unlink nodes, and
// sub_node *const * for one over a const tree.
template <typename Node>
using sub_walk_link = decltype(&std::declval<Node &>().next);

// A walk keeps its path in frames rather than in nested calls: a block of this many
// on the machine stack, and one call deeper with a fresh block for each further
// stretch of levels. A topic of 32768 levels thus costs a few hundred small calls, and
// no walk needs the heap or can fail half-way.
inline constexpr std::size_t sub_walk_stretch = 64;

// Walks the sibling list at *first and everything below it depth first, siblings in
// order, each node before its children. Node is sub_node, or const sub_node for a walk
// that changes nothing. The visitor, called directly so that it inlines, provides:
//   frame      what it keeps per sibling list, a trivial struct (the filter level the
//              list is matched against, the length of a path)
//   prunes     static constexpr bool: whether it may unlink nodes
//   walk_step enter(Node *node, const frame &list, std::size_t depth, frame *below)
//              sees node, of the list kept by list, at depth (0 for the list at
//              first); on descend the node's children are walked with *below.
//   walk_step enter(sub_walk_link<Node> link, ...)
//              the same for a pruning visitor, which sees the link to the node: it
//              may unlink *link instead of descending, and the walk then goes on with
//              the sibling that took its place. No visitor unlinks or moves any
//              other node.
//   void leave(sub_walk_link<Node> link, const frame &list, std::size_t depth)
//              pruning visitors only: after the children of a node it descended into,
//              with the frame of the node's own list; may unlink *link.
// False when the visitor stopped the walk.
template <typename Node, typename Visitor>
bool sub_tree_walk(sub_walk_link<Node> first, const typename Visitor::frame &start, Visitor &visitor,
                   std::size_t base_depth = 0) {
    using link_type = sub_walk_link<Node>;
    using frame_type = typename Visitor::frame;
    // Trivial frames leave the stack block unwritten until it is used.
    static_assert(std::is_trivial_v<frame_type>);
    struct list_position {
        link_type link;  // the link to the node being visited in this list
        frame_type frame;
    };
    // Past node, unless a pruning visitor unlinked it and its sibling took its place.
    auto step_past = [](link_type &link, Node *node) {
        if constexpr (Visitor::prunes) {
            if (*link != node) return;
        }
        link = &node->next;
    };
    auto finish = [&](link_type &link, const frame_type &list, std::size_t depth) {
        Node *node = *link;
        if constexpr (Visitor::prunes) visitor.leave(link, list, depth);
        step_past(link, node);
    };

    std::array<list_position, sub_walk_stretch> stack;
    std::size_t depth = 0;
    stack[0] = {first, start};
    for (;;) {
        // The scan of one sibling list keeps its place in a local, as a hand-written
        // loop would, and goes back to the stack only to descend. The frame is read
        // where it was written, field by field: a copy would read it whole just after
        // its fields were stored one by one, which costs a stall each time.
        link_type link = stack[depth].link;
        const frame_type &list = stack[depth].frame;
        bool descended = false;
        for (Node *node = *link; node;) {
            // Read ahead, so that fetching the next sibling overlaps this visit; a
            // visitor unlinks no node but *link, so the next one stays where it is.
            Node *const next = node->next;
            // The frame for the children goes straight into its slot, for the same
            // reason; only past the block's end does it take a spare.
            frame_type spare;
            frame_type *below = &spare;
            if constexpr (!std::is_empty_v<frame_type>) {
                below = depth + 1 < stack.size() ? &stack[depth + 1].frame : &spare;
            }
            walk_step step;
            if constexpr (Visitor::prunes) {
                step = visitor.enter(link, list, base_depth + depth, below);
            } else {
                step = visitor.enter(node, list, base_depth + depth, below);
            }
            if (step == walk_step::skip) {
                step_past(link, node);
                node = next;
                continue;
            }
            if (step == walk_step::stop) return false;
            if (!node->children) {  // nothing to walk below: leave it at once
                finish(link, list, base_depth + depth);
                node = next;
                continue;
            }
            if (std::is_empty_v<frame_type> ? depth + 1 < stack.size() : below != &spare) {
                stack[depth].link = link;
                stack[++depth].link = &node->children;
                descended = true;
                break;
            }
            if (!sub_tree_walk<Node>(&node->children, spare, visitor, base_depth + depth + 1)) return false;
            finish(link, list, base_depth + depth);
            node = next;
        }
        if (descended) continue;
        if (depth == 0) return true;
        depth--;
        finish(stack[depth].link, stack[depth].frame, base_depth + depth);
    }
}
