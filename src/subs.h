// The topic tree: subscriptions, matching, retained messages.
#pragma once

#include "broker.h"

// Splits text at "/" like strtok into a new token list; rc_nomem leaves *topics null.
[[nodiscard]] int _sub_topic_tokenise(const char *subtopic, sub_token **topics);
void _sub_topic_tokens_free(sub_token *tokens);

// root is the first top-level node (db->sub_root.children) in every call below.
int mqtt3_sub_add(client_context *context, const char *sub, int qos, sub_node *root);
int mqtt3_sub_remove(client_context *context, const char *sub, sub_node *root);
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
int mqtt3_retain_queue(broker_db *db, client_context *context, const char *sub, int qos);
