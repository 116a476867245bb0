#pragma once
// The spawner handed to the filesystem and the receiving end of a task spawned with a result.

#include "orvek_base/runtime.hpp"

namespace orvek_fs::async_util {

using orvek_base::EventLoopGroup;
using orvek_base::Executor;
using orvek_base::RemoteResult;
using orvek_base::result_channel;
using orvek_base::ResultSender;
using orvek_base::Runtime;
using orvek_base::SpawnError;

}  // namespace orvek_fs::async_util
