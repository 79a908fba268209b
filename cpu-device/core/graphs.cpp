// Graphs built by hand and every graph's structure: nodes and edges and their queries, copies,
// the DOT text, instantiation in an order that respects every dependency, updates of an
// executable graph, and launches that run its nodes one after another on a stream.
#include "core/graphs.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "core/context.h"
#include "core/stream_state.h"

namespace runtime {

namespace {
std::atomic<unsigned long long> next_node_id{1};
} // namespace

GraphNode::GraphNode() : id(next_node_id++) {}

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

// The nodes `handles` name, each a node of `graph` and named once; false otherwise.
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
    copies[node.get()] = copy.get();
    d.nodes.insert(copy.get());
    to.nodes.push_back(std::move(copy));
  }
  for (size_t k = 0; k < from.nodes.size(); ++k)
    for (GraphNode *before : from.nodes[k]->after)
      to.nodes[k]->after.push_back(copies.at(before));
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

// The executable form of `graph`: a child graph's nodes run where its node stands.
bool flatten(const Graph &graph, ExecProgram &program, GraphNode **culprit) {
  std::vector<GraphNode *> order;
  if (!dependency_order(graph, &order, culprit))
    return false;
  for (GraphNode *node : order) {
    if (node->child) {
      if (!flatten(*node->child, program, culprit))
        return false;
      continue;
    }
    program.nodes.push_back({node->id, node->type, node->work.task, node->work.event});
    if (node->work.allocation)
      program.allocations.push_back(node->work.allocation);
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
    for (GraphNode *before : node->after)
      entry.after.push_back(position.at(before));
    std::sort(entry.after.begin(), entry.after.end());
    shape.push_back(std::move(entry));
    nodes.push_back(node.get());
  }
  for (size_t k = 0; k < graph.nodes.size(); ++k)
    if (graph.nodes[k]->child)
      list_shape(*graph.nodes[k]->child, first + k, shape, nodes);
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
                  w.copy.dstPtr.ptr, w.copy.extent.width, w.copy.extent.height,
                  w.copy.extent.depth, w.copy.kind);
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
    if (node.child) {
      const std::string inner = name + "_" + std::to_string(k);
      dot_graph(*node.child, inner, flags, out);
      if (!node.child->nodes.empty())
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
                cudaGraph_t child_handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  std::vector<GraphNode *> after;
  if (node_out == nullptr || graph == nullptr || !resolve_nodes(graph, dependencies, count, &after))
    return cudaErrorInvalidValue;
  auto node = std::make_unique<GraphNode>();
  node->type = type;
  node->graph = graph;
  node->after = std::move(after);
  if (type == kNodeGraph) {
    // The node keeps its own copy; a graph with memory nodes cannot be a child.
    Graph *child = find_graph(child_handle, true);
    if (child == nullptr || child == graph || holds_memory_nodes(*child))
      return cudaErrorInvalidValue;
    node->child = std::make_unique<Graph>();
    node->child->owner = node.get();
    d.owned_graphs.insert(node->child.get());
    copy_into(*child, *node->child);
  }
  if (type == kNodeMemFree) {
    // The memory must come from an allocation node of this graph or of one it is part of.
    bool found = false;
    for (Graph *g = graph; g != nullptr && !found; g = g->owner ? g->owner->graph : nullptr)
      for (const std::unique_ptr<GraphNode> &other : g->nodes)
        found |= other->type == kNodeMemAlloc && other->work.address == work.address;
    if (!found)
      return cudaErrorInvalidValue;
  }
  node->work = std::move(work);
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
  Graph &graph = *node->graph;
  for (const std::unique_ptr<GraphNode> &other : graph.nodes)
    other->after.erase(std::remove(other->after.begin(), other->after.end(), node),
                       other->after.end());
  device().nodes.erase(node);
  graph.nodes.erase(std::find_if(graph.nodes.begin(), graph.nodes.end(),
                                 [&](const std::unique_ptr<GraphNode> &held) {
                                   return held.get() == node;
                                 }));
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
  for (size_t k = 0; k < shape.size(); ++k) {
    const NodeShape &was = exec->shape[k], &now = shape[k];
    if (was.type != now.type)
      return refuse(kUpdateNodeTypeChanged, nodes[k], nullptr);
    if (was.parent != now.parent || was.after != now.after) {
      GraphNode *from = nullptr;
      for (size_t before : now.after)
        if (std::find(was.after.begin(), was.after.end(), before) == was.after.end())
          from = nodes[before];
      return refuse(kUpdateTopologyChanged, nodes[k], from);
    }
  }
  ExecProgram check;
  GraphNode *culprit = nullptr;
  if (!flatten(*graph, check, &culprit))
    return refuse(kUpdateTopologyChanged, culprit, nullptr);
  // Memory nodes keep the memory they were instantiated with.
  std::map<unsigned long long, size_t> position;
  for (size_t k = 0; k < shape.size(); ++k) {
    position[exec->shape[k].id] = k;
    if ((nodes[k]->type == kNodeMemAlloc || nodes[k]->type == kNodeMemFree) &&
        std::none_of(exec->program->nodes.begin(), exec->program->nodes.end(),
                     [&](const ExecNode &e) { return e.origin == exec->shape[k].id; }))
      return refuse(kUpdateNotSupported, nodes[k], nullptr);
  }
  auto program = std::make_shared<ExecProgram>(*exec->program);
  for (ExecNode &exec_node : program->nodes) {
    const GraphNode *source = nodes[position.at(exec_node.origin)];
    if (source->type == kNodeMemAlloc || source->type == kNodeMemFree)
      continue;
    exec_node.task = source->work.task;
    exec_node.event = source->work.event;
  }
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
  std::shared_ptr<const ExecProgram> program;
  std::vector<CompletionPtr> after;
  auto markers = std::make_shared<std::vector<CompletionPtr>>();
  {
    Device &d = device();
    std::lock_guard lock(d.mutex);
    GraphExec *exec = find_exec(handle);
    if (exec == nullptr)
      return cudaErrorInvalidResourceHandle;
    program = exec->program;
    const bool captured = stream->capture != nullptr;
    // Wait nodes follow the events' records made before this launch; the whole graph waits.
    for (const ExecNode &node : program->nodes)
      if (node.type == kNodeWaitEvent && d.events.count(node.event) && !captured &&
          !is_complete(node.event->recorded))
        after.push_back(node.event->recorded);
    // Record nodes give their events a point that their node reaches.
    markers->resize(program->nodes.size());
    for (size_t k = 0; k < program->nodes.size(); ++k) {
      Event *event = program->nodes[k].event;
      if (program->nodes[k].type != kNodeEventRecord || !d.events.count(event))
        continue;
      (*markers)[k] = std::make_shared<Completion>();
      if (!captured) {
        event->recorded = (*markers)[k];
        event->capture = nullptr;
        event->captured_nodes.clear();
      }
    }
  }
  // The whole graph is one piece of work on the stream; its nodes run one after another.
  return enqueue(
      stream,
      [program, markers] {
        for (size_t k = 0; k < program->nodes.size(); ++k) {
          if (const CompletionPtr &marker = (*markers)[k]) {
            Device &d = device();
            std::lock_guard lock(d.mutex);
            complete(marker);
            d.progress.notify_all();
          } else if (program->nodes[k].task) {
            program->nodes[k].task();
          }
        }
      },
      false, "graph", std::move(after));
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
