// Graphs built by hand and every graph's structure: nodes and edges and their queries, copies,
// the DOT text, instantiation in an order that respects every dependency, updates of an
// executable graph, and launches that run its nodes one after another on a stream.
#include "core/graphs.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "core/context.h"
#include "core/stream_state.h"

namespace runtime {

namespace {
std::atomic<unsigned long long> next_node_id{1};
} // namespace

GraphNode::GraphNode() : id(next_node_id++) {}

exec::ConditionalValues &conditional_values() {
  static auto *values = new exec::ConditionalValues();
  return *values;
}

namespace {
struct GraphAllocations {
  std::mutex mutex;
  std::set<uint64_t> bases;
};
GraphAllocations &graph_allocations() {
  static auto *allocations = new GraphAllocations();
  return *allocations;
}
} // namespace

void keep_graph_allocation(uint64_t base) {
  GraphAllocations &a = graph_allocations();
  std::lock_guard lock(a.mutex);
  a.bases.insert(base);
}

void forget_graph_allocation(uint64_t base) {
  GraphAllocations &a = graph_allocations();
  std::lock_guard lock(a.mutex);
  a.bases.erase(base);
}

bool is_graph_allocation(uint64_t base) {
  GraphAllocations &a = graph_allocations();
  std::lock_guard lock(a.mutex);
  return a.bases.count(base) != 0;
}

Graph::Graph() = default;

Graph::~Graph() {
  Device &d = device();
  d.owned_graphs.erase(this);
  for (const std::unique_ptr<GraphNode> &node : nodes)
    d.nodes.erase(node.get());
}

Graph *find_graph(cudaGraph_t handle, bool owned) {
  Device &d = device();
  auto *graph = reinterpret_cast<Graph *>(handle);
  return d.graphs.count(graph) || (owned && d.owned_graphs.count(graph)) ? graph : nullptr;
}

GraphNode *find_node(cudaGraphNode_t handle) {
  auto *node = reinterpret_cast<GraphNode *>(handle);
  return device().nodes.count(node) ? node : nullptr;
}

GraphExec *find_exec(cudaGraphExec_t handle) {
  auto *exec = reinterpret_cast<GraphExec *>(handle);
  return device().execs.count(exec) ? exec : nullptr;
}

int captured_node_type(const char *what) {
  const std::string name = what;
  if (name == "kernel")
    return kNodeKernel;
  if (name == "copy")
    return kNodeMemcpy;
  if (name == "set")
    return kNodeMemset;
  if (name == "callback" || name == "host function")
    return kNodeHost;
  if (name == "graph")
    return kNodeGraph;
  return kNodeEmpty;
}

namespace {

cudaGraphNode_t handle_of(GraphNode *node) { return reinterpret_cast<cudaGraphNode_t>(node); }

} // namespace

bool resolve_nodes(Graph *graph, const cudaGraphNode_t *handles, size_t count,
                   std::vector<GraphNode *> *nodes) {
  if (count != 0 && handles == nullptr)
    return false;
  nodes->clear();
  for (size_t k = 0; k < count; ++k) {
    GraphNode *node = find_node(handles[k]);
    if (node == nullptr || node->graph != graph ||
        std::find(nodes->begin(), nodes->end(), node) != nodes->end())
      return false;
    nodes->push_back(node);
  }
  return true;
}

namespace {

// Up to *count handles of `nodes`; the rest of the array, if there are fewer, set to null.
Status give_nodes(const std::vector<GraphNode *> &nodes, cudaGraphNode_t *out,
                  cudaGraphEdgeData *edges, size_t *count) {
  if (count == nullptr)
    return cudaErrorInvalidValue;
  if (out == nullptr) {
    *count = nodes.size();
    return cudaSuccess;
  }
  for (size_t k = 0; k < *count; ++k) {
    out[k] = k < nodes.size() ? handle_of(nodes[k]) : nullptr;
    if (edges != nullptr)
      edges[k] = cudaGraphEdgeData{};
  }
  *count = std::min(*count, nodes.size());
  return cudaSuccess;
}

bool in_conditional_body(const Graph &graph) {
  for (const Graph *g = &graph; g->owner != nullptr; g = g->owner->graph)
    if (g->owner->type == kNodeConditional)
      return true;
  return false;
}

// Whether every node of `graph`, at any depth, is of a type a conditional body may hold.
bool fits_a_body(const Graph &graph) {
  for (const std::unique_ptr<GraphNode> &node : graph.nodes) {
    const int t = node->type;
    if (t != kNodeKernel && t != kNodeMemcpy && t != kNodeMemset && t != kNodeEmpty &&
        t != kNodeGraph && t != kNodeConditional)
      return false;
    if (node->child && !fits_a_body(*node->child))
      return false;
  }
  return true;
}

bool holds_memory_nodes(const Graph &graph) {
  for (const std::unique_ptr<GraphNode> &node : graph.nodes)
    if (node->type == kNodeMemAlloc || node->type == kNodeMemFree ||
        (node->child && holds_memory_nodes(*node->child)))
      return true;
  return false;
}

// Copies every node of `from` into `to` (nested graphs too), with the same edges.
void copy_into(const Graph &from, Graph &to) {
  Device &d = device();
  std::map<const GraphNode *, GraphNode *> copies;
  for (const std::unique_ptr<GraphNode> &node : from.nodes) {
    auto copy = std::make_unique<GraphNode>();
    copy->clone_of = node->id;
    copy->type = node->type;
    copy->graph = &to;
    copy->work = node->work;
    if (node->child) {
      copy->child = std::make_unique<Graph>();
      copy->child->owner = copy.get();
      d.owned_graphs.insert(copy->child.get());
      copy_into(*node->child, *copy->child);
    }
    copy->condition = node->condition;
    copy->conditional_type = node->conditional_type;
    for (const std::unique_ptr<Graph> &body : node->bodies) {
      auto body_copy = std::make_unique<Graph>();
      body_copy->owner = copy.get();
      d.owned_graphs.insert(body_copy.get());
      copy_into(*body, *body_copy);
      copy->body_handles.push_back(reinterpret_cast<cudaGraph_t>(body_copy.get()));
      copy->bodies.push_back(std::move(body_copy));
    }
    copies[node.get()] = copy.get();
    d.nodes.insert(copy.get());
    to.nodes.push_back(std::move(copy));
  }
  for (size_t k = 0; k < from.nodes.size(); ++k)
    for (GraphNode *before : from.nodes[k]->after)
      to.nodes[k]->after.push_back(copies.at(before));
  to.handles = from.handles; // a copy decides on the same values
}

// The nodes of `graph` in an order that respects every dependency, taking ready nodes in the
// order they were added; false on a cycle, with `culprit` a node on or behind it.
bool dependency_order(const Graph &graph, std::vector<GraphNode *> *order, GraphNode **culprit) {
  std::map<const GraphNode *, size_t> index, waiting;
  std::map<const GraphNode *, std::vector<GraphNode *>> dependents;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    GraphNode *node = graph.nodes[k].get();
    index[node] = k;
    waiting[node] = node->after.size();
    for (GraphNode *before : node->after)
      dependents[before].push_back(node);
  }
  std::set<size_t> ready;
  for (size_t k = 0; k < graph.nodes.size(); ++k)
    if (graph.nodes[k]->after.empty())
      ready.insert(k);
  order->clear();
  while (!ready.empty()) {
    GraphNode *node = graph.nodes[*ready.begin()].get();
    ready.erase(ready.begin());
    order->push_back(node);
    for (GraphNode *next : dependents[node])
      if (--waiting[next] == 0)
        ready.insert(index[next]);
  }
  if (order->size() == graph.nodes.size())
    return true;
  for (const std::unique_ptr<GraphNode> &node : graph.nodes)
    if (waiting[node.get()] != 0) {
      *culprit = node.get();
      break;
    }
  return false;
}

void run_program(const ExecProgram &program) {
  for (const ExecNode &node : program.nodes)
    if (node.task && node.enabled)
      node.task();
}

bool flatten(const Graph &graph, ExecProgram &program, GraphNode **culprit);

// A conditional node's task: its bodies' programs, run as the value of its handle decides when
// the launch reaches it. A faulted device ends a loop, as it runs nothing more.
bool conditional_task(const GraphNode &node, ExecProgram &program, GraphNode **culprit,
                      Task *task) {
  std::vector<std::shared_ptr<const ExecProgram>> bodies;
  for (const std::unique_ptr<Graph> &body : node.bodies) {
    auto body_program = std::make_shared<ExecProgram>();
    if (!flatten(*body, *body_program, culprit))
      return false;
    // The launch keeps and resets what the bodies use.
    program.held.insert(program.held.end(), body_program->held.begin(), body_program->held.end());
    program.resets.insert(program.resets.end(), body_program->resets.begin(),
                          body_program->resets.end());
    bodies.push_back(std::move(body_program));
  }
  const uint64_t handle = node.condition;
  const int type = node.conditional_type;
  *task = [bodies, handle, type] {
    exec::ConditionalValues &values = conditional_values();
    if (sticky_error() != cudaSuccess)
      return;
    const uint32_t value = values.get(handle);
    switch (type) {
    case kConditionIf:
      if (value != 0)
        run_program(*bodies[0]);
      else if (bodies.size() == 2)
        run_program(*bodies[1]);
      return;
    case kConditionWhile:
      for (uint32_t v = value; v != 0 && sticky_error() == cudaSuccess; v = values.get(handle))
        run_program(*bodies[0]);
      return;
    case kConditionSwitch:
      if (value < bodies.size())
        run_program(*bodies[value]);
      return;
    }
  };
  return true;
}

// The executable form of `graph`: a child graph's nodes run where its node stands.
bool flatten(const Graph &graph, ExecProgram &program, GraphNode **culprit) {
  std::vector<GraphNode *> order;
  if (!dependency_order(graph, &order, culprit))
    return false;
  for (const ConditionalHandle &handle : graph.handles) {
    program.held.push_back(handle.hold);
    if (handle.assign_default)
      program.resets.push_back(handle);
  }
  for (GraphNode *node : order) {
    if (node->child) {
      if (!flatten(*node->child, program, culprit))
        return false;
      continue;
    }
    ExecNode exec_node{node->id, node->type, node->work.task, node->work.event};
    if (node->type == kNodeConditional &&
        !conditional_task(*node, program, culprit, &exec_node.task))
      return false;
    program.nodes.push_back(std::move(exec_node));
    if (node->work.allocation)
      program.held.push_back(node->work.allocation);
  }
  return true;
}

void list_shape(const Graph &graph, size_t parent, std::vector<NodeShape> &shape,
                std::vector<GraphNode *> &nodes) {
  std::map<const GraphNode *, size_t> position;
  const size_t first = shape.size();
  for (size_t k = 0; k < graph.nodes.size(); ++k)
    position[graph.nodes[k].get()] = first + k;
  for (const std::unique_ptr<GraphNode> &node : graph.nodes) {
    NodeShape entry;
    entry.id = node->id;
    entry.type = node->type;
    entry.parent = parent;
    if (node->type == kNodeConditional)
      entry.variant = uint64_t(node->conditional_type) << 32 | node->bodies.size();
    for (GraphNode *before : node->after)
      entry.after.push_back(position.at(before));
    std::sort(entry.after.begin(), entry.after.end());
    shape.push_back(std::move(entry));
    nodes.push_back(node.get());
  }
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    if (graph.nodes[k]->child)
      list_shape(*graph.nodes[k]->child, first + k, shape, nodes);
    for (size_t b = 0; b < graph.nodes[k]->bodies.size(); ++b) {
      const size_t start = shape.size();
      list_shape(*graph.nodes[k]->bodies[b], first + k, shape, nodes);
      for (size_t j = start; j < shape.size(); ++j)
        if (shape[j].parent == first + k)
          shape[j].body = b;
    }
  }
}

const char *type_label(int type) {
  switch (type) {
  case kNodeKernel:
    return "KERNEL";
  case kNodeMemcpy:
    return "MEMCPY";
  case kNodeMemset:
    return "MEMSET";
  case kNodeHost:
    return "HOST";
  case kNodeGraph:
    return "CHILD_GRAPH";
  case kNodeEmpty:
    return "EMPTY";
  case kNodeWaitEvent:
    return "EVENT_WAIT";
  case kNodeEventRecord:
    return "EVENT_RECORD";
  case kNodeMemAlloc:
    return "MEM_ALLOC";
  case kNodeMemFree:
    return "MEM_FREE";
  case kNodeConditional:
    return "CONDITIONAL";
  }
  return "UNKNOWN";
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

// What a node's DOT label says about its parameters.
std::string node_detail(const GraphNode &node) {
  const NodeWork &w = node.work;
  switch (node.type) {
  case kNodeKernel:
    return format("\\n%s\\ngrid (%u,%u,%u) block (%u,%u,%u) shared %u", w.kernel_name.c_str(),
                  w.kernel.gridDim.x, w.kernel.gridDim.y, w.kernel.gridDim.z, w.kernel.blockDim.x,
                  w.kernel.blockDim.y, w.kernel.blockDim.z, w.kernel.sharedMemBytes);
  case kNodeMemcpy:
    return format("\\nsrc %p dst %p\\nextent (%zu,%zu,%zu) kind %d", w.copy.srcPtr.ptr,
                  w.copy.dstPtr.ptr, w.copy.extent.width, w.copy.extent.height, w.copy.extent.depth,
                  w.copy.kind);
  case kNodeMemset:
    return format("\\ndst %p value %u element %u\\nwidth %zu height %zu pitch %zu", w.set.dst,
                  w.set.value, w.set.elementSize, w.set.width, w.set.height, w.set.pitch);
  case kNodeHost:
    return format("\\nfn %p userData %p", reinterpret_cast<void *>(w.host.fn), w.host.userData);
  case kNodeWaitEvent:
  case kNodeEventRecord:
    return format("\\nevent %p", static_cast<void *>(w.event));
  case kNodeMemAlloc:
    return format("\\ndptr %p bytesize %zu", w.address, w.bytes);
  case kNodeMemFree:
    return format("\\ndptr %p", w.address);
  case kNodeConditional:
    return format("\\n%s on handle %#" PRIx64 ", %zu bodies",
                  node.conditional_type == kConditionIf      ? "if"
                  : node.conditional_type == kConditionWhile ? "while"
                                                             : "switch",
                  node.condition, node.bodies.size());
  }
  return "";
}

void dot_graph(const Graph &graph, const std::string &name, unsigned flags, std::string &out) {
  out += "subgraph cluster_" + name + " {\nlabel=\"" + name + "\";\n";
  auto id = [&](size_t k) { return "\"" + name + "_node_" + std::to_string(k) + "\""; };
  std::map<const GraphNode *, size_t> index;
  for (size_t k = 0; k < graph.nodes.size(); ++k)
    index[graph.nodes[k].get()] = k;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const GraphNode &node = *graph.nodes[k];
    std::string label = std::to_string(k) + "\\n" + type_label(node.type) + node_detail(node);
    if (flags & (kDotFlagsHandles | kDotFlagsVerbose))
      label += format("\\nnode %p", static_cast<const void *>(&node));
    out += id(k) + " [shape=rectangle, label=\"" + label + "\"];\n";
    std::vector<const Graph *> nested;
    if (node.child)
      nested.push_back(node.child.get());
    for (const std::unique_ptr<Graph> &body : node.bodies)
      nested.push_back(body.get());
    for (size_t b = 0; b < nested.size(); ++b) {
      const std::string inner =
          name + "_" + std::to_string(k) + (node.child ? "" : "_body_" + std::to_string(b));
      dot_graph(*nested[b], inner, flags, out);
      if (!nested[b]->nodes.empty())
        out += id(k) + " -> \"" + inner + "_node_0\" [style=dashed];\n";
    }
  }
  for (size_t k = 0; k < graph.nodes.size(); ++k)
    for (GraphNode *before : graph.nodes[k]->after)
      out += id(index.at(before)) + " -> " + id(k) + ";\n";
  out += "}\n";
}

} // namespace

Status create_graph(cudaGraph_t *graph, unsigned flags) {
  if (graph == nullptr || flags != 0)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *created = new Graph();
  d.graphs.insert(created);
  *graph = reinterpret_cast<cudaGraph_t>(created);
  return cudaSuccess;
}

Status add_node(cudaGraphNode_t *node_out, cudaGraph_t graph_handle,
                const cudaGraphNode_t *dependencies, size_t count, int type, NodeWork work,
                cudaGraph_t child_handle, bool move_child) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  std::vector<GraphNode *> after;
  if (node_out == nullptr || graph == nullptr || !resolve_nodes(graph, dependencies, count, &after))
    return cudaErrorInvalidValue;
  // A conditional body holds only kernels, copies, sets, empty nodes, child graphs and
  // conditionals, at any depth.
  if (type != kNodeKernel && type != kNodeMemcpy && type != kNodeMemset && type != kNodeEmpty &&
      type != kNodeGraph && type != kNodeConditional && in_conditional_body(*graph))
    return cudaErrorInvalidValue;
  auto node = std::make_unique<GraphNode>();
  node->type = type;
  node->graph = graph;
  node->after = std::move(after);
  if (type == kNodeGraph) {
    // The node keeps its own copy, or takes the graph itself; a graph with memory nodes cannot
    // be a child, and a body's child may hold nothing a body may not.
    Graph *child = find_graph(child_handle, !move_child);
    if (child == nullptr || child == graph || holds_memory_nodes(*child) ||
        (in_conditional_body(*graph) && !fits_a_body(*child)))
      return cudaErrorInvalidValue;
    if (move_child) {
      for (Capture *capture : d.captures)
        if (capture->graph == child)
          return cudaErrorInvalidValue;
      d.graphs.erase(child);
      node->child.reset(child);
    } else {
      node->child = std::make_unique<Graph>();
      copy_into(*child, *node->child);
    }
    node->child->owner = node.get();
    d.owned_graphs.insert(node->child.get());
  }
  // The memory must come from an allocation node, of this graph or another.
  if (type == kNodeMemFree && !is_graph_allocation(reinterpret_cast<uintptr_t>(work.address)))
    return cudaErrorInvalidValue;
  node->work = std::move(work);
  *node_out = handle_of(node.get());
  d.nodes.insert(node.get());
  graph->nodes.push_back(std::move(node));
  return cudaSuccess;
}

Status create_conditional_handle(uint64_t *handle, cudaGraph_t graph_handle, unsigned default_value,
                                 unsigned flags) {
  std::lock_guard lock(device().mutex);
  Graph *graph = find_graph(graph_handle, true);
  if (handle == nullptr || graph == nullptr || (flags & ~kConditionAssignDefault) != 0)
    return cudaErrorInvalidValue;
  ConditionalHandle made;
  made.value = conditional_values().create(default_value);
  made.default_value = default_value;
  made.assign_default = flags & kConditionAssignDefault;
  made.hold = std::shared_ptr<void>(reinterpret_cast<void *>(made.value), [](void *value) {
    conditional_values().release(reinterpret_cast<uint64_t>(value));
  });
  graph->handles.push_back(made);
  *handle = made.value;
  return cudaSuccess;
}

Status add_conditional_node(cudaGraphNode_t *node_out, cudaGraph_t graph_handle,
                            const cudaGraphNode_t *dependencies, size_t count, uint64_t handle,
                            int conditional_type, unsigned size, cudaGraph_t **bodies) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  std::vector<GraphNode *> after;
  if (node_out == nullptr || graph == nullptr || bodies == nullptr ||
      !resolve_nodes(graph, dependencies, count, &after))
    return cudaErrorInvalidValue;
  const bool size_fits = conditional_type == kConditionIf       ? size == 1 || size == 2
                         : conditional_type == kConditionWhile  ? size == 1
                         : conditional_type == kConditionSwitch ? size >= 1 && size <= 1024
                                                                : false;
  // The handle must have been made for this graph or one that holds it.
  bool known = false;
  for (const Graph *g = graph; g != nullptr && !known; g = g->owner ? g->owner->graph : nullptr)
    for (const ConditionalHandle &made : g->handles)
      known |= made.value == handle;
  if (!size_fits || !known)
    return cudaErrorInvalidValue;
  auto node = std::make_unique<GraphNode>();
  node->type = kNodeConditional;
  node->graph = graph;
  node->after = std::move(after);
  node->condition = handle;
  node->conditional_type = conditional_type;
  for (unsigned k = 0; k < size; ++k) {
    auto body = std::make_unique<Graph>();
    body->owner = node.get();
    d.owned_graphs.insert(body.get());
    node->body_handles.push_back(reinterpret_cast<cudaGraph_t>(body.get()));
    node->bodies.push_back(std::move(body));
  }
  *bodies = node->body_handles.data();
  *node_out = handle_of(node.get());
  d.nodes.insert(node.get());
  graph->nodes.push_back(std::move(node));
  return cudaSuccess;
}

Status add_dependencies(cudaGraph_t graph_handle, const cudaGraphNode_t *from,
                        const cudaGraphNode_t *to, size_t count) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  if (graph == nullptr || (count != 0 && (from == nullptr || to == nullptr)))
    return cudaErrorInvalidValue;
  std::vector<std::pair<GraphNode *, GraphNode *>> edges;
  for (size_t k = 0; k < count; ++k) {
    GraphNode *before = find_node(from[k]), *node = find_node(to[k]);
    if (before == nullptr || node == nullptr || before->graph != graph || node->graph != graph ||
        before == node)
      return cudaErrorInvalidValue;
    const std::pair<GraphNode *, GraphNode *> edge{before, node};
    // An edge that exists already, or is named twice, is refused.
    if (std::find(node->after.begin(), node->after.end(), before) != node->after.end() ||
        std::find(edges.begin(), edges.end(), edge) != edges.end())
      return cudaErrorInvalidValue;
    edges.push_back(edge);
  }
  for (auto &[before, node] : edges)
    node->after.push_back(before);
  return cudaSuccess;
}

Status remove_dependencies(cudaGraph_t graph_handle, const cudaGraphNode_t *from,
                           const cudaGraphNode_t *to, size_t count) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  if (graph == nullptr || (count != 0 && (from == nullptr || to == nullptr)))
    return cudaErrorInvalidValue;
  for (Capture *capture : d.captures)
    if (capture->graph == graph)
      return cudaErrorInvalidValue; // the capture still follows its edges
  // Every edge must exist, and be named once; none is removed otherwise.
  std::vector<std::pair<GraphNode *, GraphNode *>> edges;
  for (size_t k = 0; k < count; ++k) {
    GraphNode *before = find_node(from[k]), *node = find_node(to[k]);
    const std::pair<GraphNode *, GraphNode *> edge{before, node};
    if (before == nullptr || node == nullptr || node->graph != graph ||
        std::find(node->after.begin(), node->after.end(), before) == node->after.end() ||
        std::find(edges.begin(), edges.end(), edge) != edges.end())
      return cudaErrorInvalidValue;
    edges.push_back(edge);
  }
  for (auto &[before, node] : edges)
    node->after.erase(std::find(node->after.begin(), node->after.end(), before));
  return cudaSuccess;
}

Status graph_edges(cudaGraph_t handle, cudaGraphNode_t *from, cudaGraphNode_t *to,
                   cudaGraphEdgeData *edges, size_t *count) {
  std::lock_guard lock(device().mutex);
  Graph *graph = find_graph(handle, true);
  if (graph == nullptr || count == nullptr || (from == nullptr) != (to == nullptr))
    return cudaErrorInvalidValue;
  std::vector<std::pair<GraphNode *, GraphNode *>> all;
  for (const std::unique_ptr<GraphNode> &node : graph->nodes)
    for (GraphNode *before : node->after)
      all.emplace_back(before, node.get());
  if (from == nullptr) {
    *count = all.size();
    return cudaSuccess;
  }
  for (size_t k = 0; k < *count; ++k) {
    from[k] = k < all.size() ? handle_of(all[k].first) : nullptr;
    to[k] = k < all.size() ? handle_of(all[k].second) : nullptr;
    if (edges != nullptr)
      edges[k] = cudaGraphEdgeData{};
  }
  *count = std::min(*count, all.size());
  return cudaSuccess;
}

Status graph_nodes(cudaGraph_t handle, cudaGraphNode_t *nodes, size_t *count) {
  std::lock_guard lock(device().mutex);
  Graph *graph = find_graph(handle, true);
  if (graph == nullptr)
    return cudaErrorInvalidValue;
  std::vector<GraphNode *> all;
  for (const std::unique_ptr<GraphNode> &node : graph->nodes)
    all.push_back(node.get());
  return give_nodes(all, nodes, nullptr, count);
}

Status root_nodes(cudaGraph_t handle, cudaGraphNode_t *nodes, size_t *count) {
  std::lock_guard lock(device().mutex);
  Graph *graph = find_graph(handle, true);
  if (graph == nullptr)
    return cudaErrorInvalidValue;
  std::vector<GraphNode *> roots;
  for (const std::unique_ptr<GraphNode> &node : graph->nodes)
    if (node->after.empty())
      roots.push_back(node.get());
  return give_nodes(roots, nodes, nullptr, count);
}

Status node_edges(cudaGraphNode_t handle, bool dependents, cudaGraphNode_t *nodes,
                  cudaGraphEdgeData *edges, size_t *count) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr)
    return cudaErrorInvalidValue;
  std::vector<GraphNode *> found;
  if (!dependents) {
    found = node->after;
  } else {
    for (const std::unique_ptr<GraphNode> &other : node->graph->nodes)
      if (std::find(other->after.begin(), other->after.end(), node) != other->after.end())
        found.push_back(other.get());
  }
  return give_nodes(found, nodes, edges, count);
}

Status node_type(cudaGraphNode_t handle, int *type) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr || type == nullptr)
    return cudaErrorInvalidValue;
  *type = node->type;
  return cudaSuccess;
}

Status node_work(cudaGraphNode_t handle, int type, NodeWork *work) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr || node->type != type || work == nullptr)
    return cudaErrorInvalidValue;
  *work = node->work;
  return cudaSuccess;
}

Status set_node_work(cudaGraphNode_t handle, int type, NodeWork work) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr || node->type != type)
    return cudaErrorInvalidValue;
  node->work = std::move(work);
  return cudaSuccess;
}

Status child_graph_of(cudaGraphNode_t handle, cudaGraph_t *graph) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr || !node->child || graph == nullptr)
    return cudaErrorInvalidValue;
  *graph = reinterpret_cast<cudaGraph_t>(node->child.get());
  return cudaSuccess;
}

Status destroy_node(cudaGraphNode_t handle) {
  std::lock_guard lock(device().mutex);
  GraphNode *node = find_node(handle);
  if (node == nullptr)
    return cudaErrorInvalidValue;
  for (Capture *capture : device().captures)
    if (capture->graph == node->graph)
      return cudaErrorInvalidValue; // the capture still follows its nodes
  Graph &graph = *node->graph;
  for (const std::unique_ptr<GraphNode> &other : graph.nodes)
    other->after.erase(std::remove(other->after.begin(), other->after.end(), node),
                       other->after.end());
  device().nodes.erase(node);
  graph.nodes.erase(
      std::find_if(graph.nodes.begin(), graph.nodes.end(),
                   [&](const std::unique_ptr<GraphNode> &held) { return held.get() == node; }));
  return cudaSuccess;
}

Status clone_graph(cudaGraph_t *clone, cudaGraph_t original_handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *original = find_graph(original_handle, true);
  if (clone == nullptr || original == nullptr)
    return cudaErrorInvalidValue;
  auto *copy = new Graph();
  copy_into(*original, *copy);
  d.graphs.insert(copy);
  *clone = reinterpret_cast<cudaGraph_t>(copy);
  return cudaSuccess;
}

Status find_in_clone(cudaGraphNode_t *clone_node, cudaGraphNode_t original_handle,
                     cudaGraph_t clone_handle) {
  std::lock_guard lock(device().mutex);
  GraphNode *original = find_node(original_handle);
  Graph *clone = find_graph(clone_handle, true);
  if (clone_node == nullptr || original == nullptr || clone == nullptr)
    return cudaErrorInvalidValue;
  std::vector<const Graph *> pending{clone};
  while (!pending.empty()) {
    const Graph *graph = pending.back();
    pending.pop_back();
    for (const std::unique_ptr<GraphNode> &node : graph->nodes) {
      if (node->clone_of == original->id) {
        *clone_node = handle_of(node.get());
        return cudaSuccess;
      }
      if (node->child)
        pending.push_back(node->child.get());
    }
  }
  return cudaErrorInvalidValue;
}

Status instantiate_graph(cudaGraphExec_t *exec_out, cudaGraph_t handle, unsigned long long flags,
                         int *result, cudaGraphNode_t *error_node) {
  *result = kInstantiateError;
  *error_node = nullptr;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(handle, true);
  if (exec_out == nullptr || graph == nullptr)
    return cudaErrorInvalidValue;
  for (Capture *capture : d.captures)
    if (capture->graph == graph)
      return cudaErrorInvalidValue; // still being captured
  auto program = std::make_shared<ExecProgram>();
  GraphNode *culprit = nullptr;
  if (!flatten(*graph, *program, &culprit)) {
    *result = kInstantiateInvalidStructure; // a cycle
    *error_node = handle_of(culprit);
    return cudaErrorInvalidValue;
  }
  auto *exec = new GraphExec();
  exec->flags = flags;
  exec->program = std::move(program);
  std::vector<GraphNode *> listed;
  list_shape(*graph, SIZE_MAX, exec->shape, listed);
  d.execs.insert(exec);
  *exec_out = reinterpret_cast<cudaGraphExec_t>(exec);
  *result = kInstantiateSuccess;
  return cudaSuccess;
}

Status exec_flags(cudaGraphExec_t handle, unsigned long long *flags) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  if (exec == nullptr || flags == nullptr)
    return cudaErrorInvalidValue;
  *flags = exec->flags;
  return cudaSuccess;
}

Status exec_set_node_work(cudaGraphExec_t handle, cudaGraphNode_t node_handle, int type,
                          NodeWork work) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  GraphNode *node = find_node(node_handle);
  if (exec == nullptr || node == nullptr || node->type != type)
    return cudaErrorInvalidValue;
  auto program = std::make_shared<ExecProgram>(*exec->program);
  bool found = false;
  for (ExecNode &exec_node : program->nodes)
    if (exec_node.origin == node->id) {
      exec_node.task = work.task;
      exec_node.event = work.event;
      found = true;
    }
  if (!found)
    return cudaErrorInvalidValue; // not a node of the graph the exec was made from
  exec->program = std::move(program);
  return cudaSuccess;
}

namespace {
// The position of the executable graph's node made from `node`, if it can be enabled and
// disabled; SIZE_MAX otherwise.
size_t switchable_node(const ExecProgram &program, const GraphNode *node) {
  if (node->type != kNodeKernel && node->type != kNodeMemcpy && node->type != kNodeMemset)
    return SIZE_MAX;
  for (size_t k = 0; k < program.nodes.size(); ++k)
    if (program.nodes[k].origin == node->id)
      return k;
  return SIZE_MAX;
}
} // namespace

Status exec_set_node_enabled(cudaGraphExec_t handle, cudaGraphNode_t node_handle, bool enabled) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  GraphNode *node = find_node(node_handle);
  if (exec == nullptr || node == nullptr)
    return cudaErrorInvalidValue;
  const size_t k = switchable_node(*exec->program, node);
  if (k == SIZE_MAX)
    return cudaErrorInvalidValue;
  auto program = std::make_shared<ExecProgram>(*exec->program);
  program->nodes[k].enabled = enabled;
  exec->program = std::move(program);
  return cudaSuccess;
}

Status exec_node_enabled(cudaGraphExec_t handle, cudaGraphNode_t node_handle, unsigned *enabled) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  GraphNode *node = find_node(node_handle);
  if (exec == nullptr || node == nullptr || enabled == nullptr)
    return cudaErrorInvalidValue;
  const size_t k = switchable_node(*exec->program, node);
  if (k == SIZE_MAX)
    return cudaErrorInvalidValue;
  *enabled = exec->program->nodes[k].enabled ? 1 : 0;
  return cudaSuccess;
}

Status exec_set_child_graph(cudaGraphExec_t handle, cudaGraphNode_t node_handle,
                            cudaGraph_t child_handle) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  GraphNode *node = find_node(node_handle);
  Graph *child = find_graph(child_handle, true);
  if (exec == nullptr || node == nullptr || child == nullptr || !node->child ||
      child == node->child.get())
    return cudaErrorInvalidValue;
  std::vector<NodeShape> was, now;
  std::vector<GraphNode *> old_nodes, new_nodes;
  list_shape(*node->child, SIZE_MAX, was, old_nodes);
  list_shape(*child, SIZE_MAX, now, new_nodes);
  if (was.size() != now.size())
    return cudaErrorInvalidValue;
  std::map<unsigned long long, unsigned long long> new_id; // by the exec's node id
  for (size_t k = 0; k < was.size(); ++k) {
    if (was[k].type != now[k].type || was[k].parent != now[k].parent ||
        was[k].body != now[k].body || was[k].after != now[k].after ||
        was[k].variant != now[k].variant || now[k].type == kNodeMemAlloc ||
        now[k].type == kNodeMemFree)
      return cudaErrorInvalidValue;
    new_id[was[k].id] = now[k].id;
  }
  ExecProgram update;
  GraphNode *culprit = nullptr;
  if (!flatten(*child, update, &culprit))
    return cudaErrorInvalidValue;
  std::map<unsigned long long, const ExecNode *> updated;
  for (const ExecNode &exec_node : update.nodes)
    updated[exec_node.origin] = &exec_node;
  auto program = std::make_shared<ExecProgram>(*exec->program);
  bool found = false;
  for (ExecNode &exec_node : program->nodes) {
    auto it = new_id.find(exec_node.origin);
    if (it == new_id.end())
      continue;
    exec_node.task = updated.at(it->second)->task;
    exec_node.event = updated.at(it->second)->event;
    found = true;
  }
  if (!found && !was.empty())
    return cudaErrorInvalidValue; // the node is not one the exec was made from
  program->held.insert(program->held.end(), update.held.begin(), update.held.end());
  exec->program = std::move(program);
  return cudaSuccess;
}

Status exec_update(cudaGraphExec_t handle, cudaGraph_t graph_handle,
                   GraphExecUpdateResultInfo *info) {
  std::lock_guard lock(device().mutex);
  GraphExec *exec = find_exec(handle);
  Graph *graph = find_graph(graph_handle, true);
  if (exec == nullptr || graph == nullptr || info == nullptr)
    return cudaErrorInvalidValue;
  *info = {kUpdateError, nullptr, nullptr};
  std::vector<NodeShape> shape;
  std::vector<GraphNode *> nodes;
  list_shape(*graph, SIZE_MAX, shape, nodes);
  auto refuse = [&](int result, GraphNode *node, GraphNode *from) {
    *info = {result, node, from};
    return cudaErrorGraphExecUpdateFailure;
  };
  if (shape.size() != exec->shape.size())
    return refuse(kUpdateTopologyChanged, nullptr, nullptr);
  std::map<unsigned long long, unsigned long long> new_id; // by the exec's node id
  for (size_t k = 0; k < shape.size(); ++k) {
    const NodeShape &was = exec->shape[k], &now = shape[k];
    if (was.type != now.type)
      return refuse(kUpdateNodeTypeChanged, nodes[k], nullptr);
    if (was.parent != now.parent || was.body != now.body || was.after != now.after) {
      GraphNode *from = nullptr;
      for (size_t before : now.after)
        if (std::find(was.after.begin(), was.after.end(), before) == was.after.end())
          from = nodes[before];
      return refuse(kUpdateTopologyChanged, nodes[k], from);
    }
    if (was.variant != now.variant)
      return refuse(kUpdateParametersChanged, nodes[k], nullptr);
    new_id[was.id] = now.id;
  }
  ExecProgram update;
  GraphNode *culprit = nullptr;
  if (!flatten(*graph, update, &culprit))
    return refuse(kUpdateTopologyChanged, culprit, nullptr);
  std::map<unsigned long long, const ExecNode *> updated;
  for (const ExecNode &node : update.nodes)
    updated[node.origin] = &node;
  // Every node takes its new parameters; memory nodes keep the memory they were made with.
  auto program = std::make_shared<ExecProgram>(*exec->program);
  for (ExecNode &node : program->nodes) {
    if (node.type == kNodeMemAlloc || node.type == kNodeMemFree)
      continue;
    const ExecNode &source = *updated.at(new_id.at(node.origin));
    node.task = source.task;
    node.event = source.event;
  }
  program->held.insert(program->held.end(), update.held.begin(), update.held.end());
  program->resets = update.resets;
  exec->program = std::move(program);
  *info = {kUpdateSuccess, nullptr, nullptr};
  return cudaSuccess;
}

Status write_dot(cudaGraph_t handle, const char *path, unsigned flags) {
  std::string text = "digraph dot {\n";
  {
    std::lock_guard lock(device().mutex);
    Graph *graph = find_graph(handle, true);
    if (graph == nullptr || path == nullptr || (flags & ~kDotFlagsKnown) != 0)
      return cudaErrorInvalidValue;
    dot_graph(*graph, "graph_1", flags, text);
  }
  text += "}\n";
  std::FILE *file = std::fopen(path, "w");
  if (file == nullptr)
    return cudaErrorOperatingSystem;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written ? cudaSuccess : cudaErrorOperatingSystem;
}

Status launch_graph(cudaGraphExec_t handle, Stream *stream) {
  // One launch at a time: each must see the one before it as the last launch.
  static std::mutex *launching = new std::mutex();
  std::lock_guard one_at_a_time(*launching);
  std::shared_ptr<const ExecProgram> program;
  std::vector<CompletionPtr> after;
  auto markers = std::make_shared<std::vector<CompletionPtr>>();
  // Interprocess events: the records wait nodes follow, and each record node's own record.
  using SharedRecord = std::pair<std::shared_ptr<SharedEvent>, uint64_t>;
  auto shared_waits = std::make_shared<std::vector<SharedRecord>>();
  auto shared_records = std::make_shared<std::vector<SharedRecord>>();
  {
    Device &d = device();
    std::lock_guard lock(d.mutex);
    GraphExec *exec = find_exec(handle);
    if (exec == nullptr)
      return cudaErrorInvalidResourceHandle;
    program = exec->program;
    const bool captured = stream->capture != nullptr;
    if (!captured && !is_complete(exec->last_launch))
      after.push_back(exec->last_launch);
    // Wait nodes follow the events' records made before this launch; the whole graph waits.
    for (const ExecNode &node : program->nodes) {
      if (node.type != kNodeWaitEvent || !d.events.count(node.event) || captured)
        continue;
      if (const std::shared_ptr<SharedEvent> &shared = node.event->shared)
        shared_waits->emplace_back(shared, shared->latest());
      else if (!is_complete(node.event->recorded))
        after.push_back(node.event->recorded);
    }
    // Record nodes give their events a point that their node reaches.
    markers->resize(program->nodes.size());
    shared_records->resize(program->nodes.size());
    for (size_t k = 0; k < program->nodes.size(); ++k) {
      Event *event = program->nodes[k].event;
      if (program->nodes[k].type != kNodeEventRecord || !d.events.count(event))
        continue;
      (*markers)[k] = std::make_shared<Completion>();
      if (!captured) {
        event->recorded = (*markers)[k];
        event->capture = nullptr;
        event->captured_nodes.clear();
        if (const std::shared_ptr<SharedEvent> &shared = event->shared)
          (*shared_records)[k] = {shared, shared->add_record()};
      }
    }
  }
  // The whole graph is one piece of work on the stream; its nodes run one after another.
  CompletionPtr done;
  const Status status = enqueue(
      stream,
      [program, markers, shared_waits, shared_records] {
        for (const auto &[shared, ticket] : *shared_waits)
          shared->await(ticket);
        for (const ConditionalHandle &handle : program->resets)
          conditional_values().set(handle.value, handle.default_value);
        for (size_t k = 0; k < program->nodes.size(); ++k) {
          if (const CompletionPtr &marker = (*markers)[k]) {
            if (const auto &[shared, ticket] = (*shared_records)[k]; shared)
              shared->complete(ticket);
            Device &d = device();
            std::lock_guard lock(d.mutex);
            complete(marker);
            d.progress.notify_all();
          } else if (program->nodes[k].task && program->nodes[k].enabled) {
            program->nodes[k].task();
          }
        }
      },
      false, "graph", std::move(after), &done);
  if (status != cudaSuccess)
    for (const auto &[shared, ticket] : *shared_records)
      if (shared)
        shared->complete(ticket); // records that never run must not hold other processes
  if (status == cudaSuccess && done) {
    std::lock_guard lock(device().mutex);
    if (GraphExec *exec = find_exec(handle))
      exec->last_launch = done;
  }
  return status;
}

Status destroy_graph(cudaGraph_t handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(handle, false);
  if (graph == nullptr)
    return cudaErrorInvalidValue;
  for (Capture *capture : d.captures)
    if (capture->graph == graph)
      return cudaErrorIllegalState;
  d.graphs.erase(graph);
  delete graph;
  return cudaSuccess;
}

Status destroy_graph_exec(cudaGraphExec_t handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  GraphExec *exec = find_exec(handle);
  if (exec == nullptr)
    return cudaErrorInvalidValue;
  d.execs.erase(exec); // a launch already queued holds the program it runs
  delete exec;
  return cudaSuccess;
}

} // namespace runtime
