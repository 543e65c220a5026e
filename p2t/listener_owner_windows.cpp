// Windows: the TCP tables name each listener's owning process; it must be the service process or a
// process in its Job Object.

#include "p2t/listener_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace vellumo {

namespace {

// The table of one address family's listeners with their owners; empty when it cannot be read.
std::vector<unsigned char> listenerTable(ULONG family) {
    std::vector<unsigned char> buf;
    DWORD size = 0;
    for (int tries = 0; tries < 5; ++tries) {
        const DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        buf.resize(size);  // the table may grow between the two calls: try again
    }
    return {};
}

bool isAny6(const UCHAR* a) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != 0) return false;
    return true;
}

}  // namespace

bool loopbackListenerOwnedBy(const ChildProcess& owner, int port) {
    bool any = false;
    const auto check = [&](DWORD ownerPid) {
        any = true;
        return owner.jobContains(ownerPid);
    };
    const std::vector<unsigned char> v4 = listenerTable(AF_INET);
    if (v4.empty()) return false;
    const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = t4->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
        if (!check(row.dwOwningPid)) return false;
    }
    // A dual-stack listener on [::] takes IPv4 connections too.
    const std::vector<unsigned char> v6 = listenerTable(AF_INET6);
    if (!v6.empty()) {
        const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = t6->table[i];
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !isAny6(row.ucLocalAddr)) continue;
            if (!check(row.dwOwningPid)) return false;
        }
    }
    return any;
}

}  // namespace vellumo
