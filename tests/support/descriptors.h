// What a child process inherits, and who holds a socket: read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brisko::testing {

// The descriptors beyond the standard streams that a child started now inherits: number →
// what it is (the /proc/<pid>/fd link, e.g. "socket:[123]", "pipe:[45]", a path). The child is
// started the plain way (posix_spawn without descriptor actions), as a library starts its
// helper processes, and is ended once it has been looked at.
std::map<int, std::string> descriptors_a_child_inherits();

// The open descriptors of a running process beyond its standard streams, as above.
std::map<int, std::string> descriptors_of(pid_t pid);

// "socket:[inode]" of the IPv4 TCP sockets whose local (or remote) port is `port`, listeners
// only when asked.
enum class TcpSide { Local, Remote };
enum class TcpState { Any, Listening };
std::vector<std::string> tcp_sockets(std::uint16_t port, TcpSide side,
                                     TcpState state = TcpState::Any);

// The processes that hold `target` (a /proc/<pid>/fd link text) open, with how many
// descriptors each.
std::map<pid_t, int> holders_of(const std::string& target);

}  // namespace brisko::testing
