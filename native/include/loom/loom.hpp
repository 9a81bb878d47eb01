// The whole toolkit for module code.
#pragma once

#include "loom/classes.hpp"
#include "loom/cleanup.hpp"
#include "loom/coro.hpp"
#include "loom/definitions.hpp"
#include "loom/errors.hpp"
#include "loom/function.hpp"
#include "loom/generator.hpp"
#include "loom/imports.hpp"
#include "loom/module.hpp"
#include "loom/outcome.hpp"
#include "loom/recursion.hpp"
#include "loom/scope.hpp"
#include "loom/state.hpp"
#include "loom/tasks.hpp"
#include "loom/values.hpp"
#include "loom/with.hpp"
