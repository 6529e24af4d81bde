// quillon.bpe.clear_caches, cache_budget and set_cache_budget: the Python face
// of piece_caches_clear and of the caches' budget (tokenize/cache_budget.h).
#pragma once

#include "module/objects.h"

namespace quillon {

PyObject* clear_caches(PyObject* module, PyObject* unused);
extern const char kClearCachesDoc[];

PyObject* cache_budget_get(PyObject* module, PyObject* unused);
extern const char kCacheBudgetDoc[];

PyObject* set_cache_budget(PyObject* module, PyObject* bytes);
extern const char kSetCacheBudgetDoc[];

}  // namespace quillon
