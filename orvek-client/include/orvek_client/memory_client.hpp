#pragma once
// The Memory API client, its errors, credentials and records, and the security-token exchange
// (see the headers under orvek_client/memory_client/).

#include "orvek_client/memory_client/client.hpp"
#include "orvek_client/memory_client/credentials.hpp"
#include "orvek_client/memory_client/error.hpp"
#include "orvek_client/memory_client/records.hpp"
