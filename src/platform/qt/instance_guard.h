#pragma once
// Who may take part in the single-instance hand-over, and where its socket may live. One
// implementation per OS, picked by the build. Thread: any; no blocking beyond a few system calls.
#include <QString>
#include <QtGlobal>
#include <optional>

namespace talven::qt {

// A folder that only this user can write, for the socket and its lock: the user's runtime
// folder when it is private, otherwise a folder `name` of ours in the temp folder, made private.
// None when neither is private: then this process neither hands over nor listens.
std::optional<QString> private_socket_folder(const QString& name);

// Whether the process at the other end of the connected local socket `descriptor` runs as this
// process's user. False when that cannot be told.
bool same_user_peer(qintptr descriptor);

}  // namespace talven::qt
