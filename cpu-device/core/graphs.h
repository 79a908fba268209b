// Graphs: typed nodes and their dependencies, built by hand or recorded by stream capture; the
// checks and queries on their structure (handles, edges, the order a launch follows), cloning,
// the DOT text of cudaGraphDebugDotPrint, and the executable form a launch replays. The front
// end describes each node's work; the core keeps, orders and runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph_abi.h"
#include "core/streams.h"
#include "exec/memory/device_services.h"

#pragma GCC visibility push(default)
namespace runtime {

struct Graph;

// What a node does: the task, and its parameters as the program gave them, for the queries,
// the updates and the DOT text.
struct NodeWork {
  Task task;
  KernelNodeParams kernel{};
  std::string kernel_name;
  std::shared_ptr<std::vector<unsigned char>> arguments; // a kernel node's parameter block
  // Into `arguments`, one per parameter: what the node's queries give as kernelParams.
  std::shared_ptr<std::vector<void *>> argument_pointers;
  cudaMemcpy3DParms copy{};
  MemsetParams set{};
  HostNodeParams host{};
  Event *event = nullptr;           // an event record or wait node's event
  std::shared_ptr<void> allocation; // a memory alloc node's memory, while a graph holds it
  void *address = nullptr;          // a memory alloc or free node's pointer
  size_t bytes = 0;                 // a memory alloc node's size
};

struct GraphNode {
  GraphNode();
  unsigned long long id; // never reused; executable graphs name their nodes' origins by it
  unsigned long long clone_of = 0; // the id of the node this one is a copy of, if any
  int type = kNodeEmpty;
  Graph *graph = nullptr;         // the graph the node belongs to
  std::vector<GraphNode *> after; // the nodes it depends on, in the order they were added
  NodeWork work;
  std::unique_ptr<Graph> child; // a child graph node's own copy of its graph
  // A conditional node: the handle whose value decides it, its kind (cudaGraphCondType*), and
  // the graphs it runs (if: the body, then the else body if there are two; while: the body while
  // the value is not zero; switch: the body the value names), with their handles.
  uint64_t condition = 0;
  int conditional_type = 0;
  std::vector<std::unique_ptr<Graph>> bodies;
  std::vector<cudaGraph_t> body_handles;
};

// A conditional handle made for a graph: its value lives in conditional_values() while `hold`
// is held (by the graph, its clones and the executable graphs made from them).
struct ConditionalHandle {
  uint64_t value = 0;
  unsigned default_value = 0;
  bool assign_default = false; // cudaGraphCondAssignDefault: the default again at each launch
  std::shared_ptr<void> hold;
};

// Under the device lock, as everything here: the destructor forgets the handles of the graph's
// nodes and nested graphs.
struct Graph {
  Graph();
  ~Graph();
  std::vector<std::unique_ptr<GraphNode>> nodes; // in the order they were added
  GraphNode *owner = nullptr; // a child graph or a conditional body: the node that holds it
  std::vector<ConditionalHandle> handles; // made for this graph
};

// One node of an executable graph: what the launch runs when it reaches it.
struct ExecNode {
  unsigned long long origin = 0; // the id of the graph node it was made from
  int type = kNodeEmpty;
  Task task;
  Event *event = nullptr;
  bool enabled = true; // a disabled node runs as an empty one (cudaGraphNodeSetEnabled)
};

// A launch takes the program as it is; an update makes a new one.
struct ExecProgram {
  std::vector<ExecNode> nodes; // in an order that respects every dependency
  // What the program keeps alive: memory alloc nodes' memory, conditional handles' values.
  std::vector<std::shared_ptr<void>> held;
  std::vector<ConditionalHandle> resets; // handles given their default at each launch
};

// The graph's nodes listed in the order they were added (a child graph's after its node), each
// with its type and the positions of the nodes it depends on: what an update must match.
struct NodeShape {
  unsigned long long id = 0;
  int type = kNodeEmpty;
  size_t parent =
      SIZE_MAX;         // the child graph or conditional node it belongs to; SIZE_MAX at the top
  size_t body = 0;      // which of a conditional node's bodies
  uint64_t variant = 0; // a conditional node's kind and body count
  std::vector<size_t> after;
};

struct GraphExec {
  unsigned long long flags = 0;
  CompletionPtr last_launch; // each launch follows the one before it, on whatever stream
  std::shared_ptr<const ExecProgram> program;
  std::vector<NodeShape> shape;
};

// The values that decide conditional nodes, which kernels set. Never destroyed: kernels may still
// run while the program exits.
exec::ConditionalValues &conditional_values();

// The memory allocation nodes stand for, which their graphs keep: freeing it outside a graph
// (cudaFree, cudaFreeAsync, a free node of another graph) releases nothing. Takes its own lock.
void keep_graph_allocation(uint64_t base);
void forget_graph_allocation(uint64_t base);
bool is_graph_allocation(uint64_t base);

// Under the device lock: the graph or node a handle names, or nullptr. A graph a node owns (a
// child graph) is a handle too, which `owned` accepts.
Graph *find_graph(cudaGraph_t handle, bool owned);
GraphNode *find_node(cudaGraphNode_t handle);
GraphExec *find_exec(cudaGraphExec_t handle);

// The nodes `handles` names, each a node of `graph` and named once; false otherwise. Under the
// device lock.
bool resolve_nodes(Graph *graph, const cudaGraphNode_t *handles, size_t count,
                   std::vector<GraphNode *> *nodes);

// The node type capture records for work queued under the name `what` (enqueue's names).
int captured_node_type(const char *what);

// Hand-built graphs' calls; each returns the call's status and takes the lock itself.
Status create_graph(cudaGraph_t *graph, unsigned flags);
// Adds a node of `type` after `dependencies`; `child` is copied for a child graph node.
// `move_child`: the node takes `child` itself, which is no longer the program's to destroy.
Status add_node(cudaGraphNode_t *node, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                size_t count, int type, NodeWork work, cudaGraph_t child, bool move_child = false);
// cudaGraphConditionalHandleCreate.
Status create_conditional_handle(uint64_t *handle, cudaGraph_t graph, unsigned default_value,
                                 unsigned flags);
// Adds a conditional node deciding on `handle`, with `size` empty bodies whose handles it gives.
Status add_conditional_node(cudaGraphNode_t *node, cudaGraph_t graph,
                            const cudaGraphNode_t *dependencies, size_t count, uint64_t handle,
                            int conditional_type, unsigned size, cudaGraph_t **bodies);
Status add_dependencies(cudaGraph_t graph, const cudaGraphNode_t *from, const cudaGraphNode_t *to,
                        size_t count);
Status remove_dependencies(cudaGraph_t graph, const cudaGraphNode_t *from,
                           const cudaGraphNode_t *to, size_t count);
// cudaGraphGetEdges: the count, or up to *count edges (`from` and `to` both given or neither).
Status graph_edges(cudaGraph_t graph, cudaGraphNode_t *from, cudaGraphNode_t *to,
                   cudaGraphEdgeData *edges, size_t *count);
Status root_nodes(cudaGraph_t graph, cudaGraphNode_t *nodes, size_t *count);
// A node's dependencies (`dependents` false) or dependent nodes, up to *count of them.
Status node_edges(cudaGraphNode_t node, bool dependents, cudaGraphNode_t *nodes,
                  cudaGraphEdgeData *edges, size_t *count);
Status node_type(cudaGraphNode_t node, int *type);
// A copy of the node's parameters, after checking it is of `type`.
Status node_work(cudaGraphNode_t node, int type, NodeWork *work);
// Replaces the parameters of a node of `type` in its graph.
Status set_node_work(cudaGraphNode_t node, int type, NodeWork work);
Status child_graph_of(cudaGraphNode_t node, cudaGraph_t *graph);
Status destroy_node(cudaGraphNode_t node);
Status clone_graph(cudaGraph_t *clone, cudaGraph_t original);
Status find_in_clone(cudaGraphNode_t *clone_node, cudaGraphNode_t original, cudaGraph_t clone);
// Instantiates: cycles give cudaErrorInvalidValue with `result` kInstantiateInvalidStructure and
// `error_node` the node on the cycle.
Status instantiate_graph(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags,
                         int *result, cudaGraphNode_t *error_node);
Status exec_flags(cudaGraphExec_t exec, unsigned long long *flags);
// Gives the executable graph's node made from `node` new parameters of the same type.
Status exec_set_node_work(cudaGraphExec_t exec, cudaGraphNode_t node, int type, NodeWork work);
// cudaGraphExecChildGraphNodeSetParams: the child graph node's nodes in the exec take the
// parameters of `child`'s, which must have the same shape.
Status exec_set_child_graph(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraph_t child);
// cudaGraphNodeSetEnabled and cudaGraphNodeGetEnabled: kernel, copy and set nodes only.
Status exec_set_node_enabled(cudaGraphExec_t exec, cudaGraphNode_t node, bool enabled);
Status exec_node_enabled(cudaGraphExec_t exec, cudaGraphNode_t node, unsigned *enabled);
// Takes every node's parameters from `graph`, which must have the exec's structure.
Status exec_update(cudaGraphExec_t exec, cudaGraph_t graph, GraphExecUpdateResultInfo *info);
// The graph in Graphviz's DOT language, written to `path`.
Status write_dot(cudaGraph_t graph, const char *path, unsigned flags);

} // namespace runtime
#pragma GCC visibility pop
