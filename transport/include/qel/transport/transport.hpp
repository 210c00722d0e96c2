#pragma once

// The whole public face of the QUIC peer-to-peer transport.
#include "qel/transport/addr.hpp"
#include "qel/transport/connection.hpp"
#include "qel/transport/endpoint.hpp"
#include "qel/transport/error.hpp"
#include "qel/transport/stream.hpp"
