// quillon.bpe.from_ranks: a Tokenizer over a rank table and a pattern given at
// run time. The table is checked, laid out and built into a model; the
// pattern is served by a hand-written splitter when it means one of theirs,
// else by the regular-expression engine.
#include <cstdlib>
#include <cstring>

#include "module/objects.h"
#include "module/run_time_encoding.h"
#include "module/signal_wait.h"
#include "encodings/handles.h"

namespace quillon {
namespace {

// A build of a rank model, on a thread of its own (module/signal_wait.h).
struct RankBuild {
  RankLayout layout;  // the build's only input, freed by it
  RankModel model;
  bool built;
  bool out_of_memory;
  char message[512];
};

void rank_build_run(void* context) {
  auto* build = static_cast<RankBuild*>(context);
  build->built = rank_model_build(&build->layout, &build->model, build->message,
                                  sizeof build->message, &build->out_of_memory);
  rank_layout_free(&build->layout);
}

void rank_build_free(void* context) {
  auto* build = static_cast<RankBuild*>(context);
  rank_model_release(&build->model);
  std::free(build);
}

}  // namespace

const char kFromRanksDoc[] =
    "from_ranks(name, pat_str, mergeable_ranks)\n--\n\n"
    "A Tokenizer over `mergeable_ranks` (bytes -> rank; ranks need not be dense) that\n"
    "cuts text into pieces with the regular expression `pat_str`, as\n"
    "tiktoken.Encoding(name, pat_str=..., mergeable_ranks=..., special_tokens={}) does.\n"
    "Raises ValueError naming the first fault of a table it cannot serve, or a pattern\n"
    "it cannot run.\n\n"
    ">>> from quillon import bpe\n"
    ">>> ranks = {bytes([b]): b for b in range(256)} | {b\"ab\": 256, b\"abc\": 257}\n"
    ">>> tiny = bpe.from_ranks(\"tiny\", r\"\\w+| \", ranks)\n"
    ">>> tiny.encode(\"abc ab\")\n"
    "[257, 32, 256]\n";

PyObject* from_ranks(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "pat_str", "mergeable_ranks", nullptr};
  PyObject* name;
  PyObject* pattern;
  PyObject* ranks;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUO!:from_ranks", const_cast<char**>(keywords),
                                   &name, &pattern, &PyDict_Type, &ranks)) {
    return nullptr;
  }
  RankLayout layout{};
  if (!run_time_layout(ranks, "mergeable_ranks", "rank", &layout)) return nullptr;
  char message[512];
  bool out_of_memory = false;
  if (!rank_layout_add_missing_bytes(&layout, message, sizeof message, &out_of_memory)) {
    rank_layout_free(&layout);
    if (out_of_memory) return PyErr_NoMemory();
    return PyErr_Format(PyExc_ValueError, "mergeable_ranks: %s", message);
  }
  Splitter splitter{};
  if (!run_time_splitter(pattern, &splitter)) {
    rank_layout_free(&layout);
    return nullptr;
  }
  // The layout is the model's only input: other threads run meanwhile, and
  // Ctrl-C ends the call while the build goes on alone.
  auto* build = static_cast<RankBuild*>(std::calloc(1, sizeof(RankBuild)));
  if (build == nullptr) {
    rank_layout_free(&layout);
    pattern_splitter_free(&splitter);
    return PyErr_NoMemory();
  }
  build->layout = layout;
  if (!run_answering_signals(SignalWaitJob{rank_build_run, rank_build_free, build})) {
    pattern_splitter_free(&splitter);
    return nullptr;
  }
  RankModel model = build->model;
  const bool built = build->built;
  if (!built) {
    out_of_memory = build->out_of_memory;
    std::memcpy(message, build->message, sizeof message);
  }
  std::free(build);
  if (!built) {
    pattern_splitter_free(&splitter);
    if (out_of_memory) return PyErr_NoMemory();
    return PyErr_Format(PyExc_ValueError, "mergeable_ranks: %s", message);
  }
  return run_time_tokenizer(name, &model, &splitter, false);
}

}  // namespace quillon
