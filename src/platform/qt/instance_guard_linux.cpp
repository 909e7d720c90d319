#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdlib>

#include "platform/qt/instance_guard.h"

namespace talven::qt {

namespace {

// A real folder (no link anyone could swap), owned by this user, that no one else may enter:
// a socket in it cannot be reached, replaced or taken first by another user.
bool is_private_folder(const QString& path) {
  if (!QDir::isAbsolutePath(path)) return false;
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<QString> private_socket_folder(const QString& name) {
  // Not QStandardPaths: when the runtime folder is unfit it falls back to a folder in the shared
  // temp folder, and when that one is taken it has nothing, and a caller would have to guess.
  const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && is_private_folder(runtime)) return runtime;
  const QString own = QDir::tempPath() + '/' + name;
  // Made private from the start; a folder of that name that someone else made first, or that is
  // not private, is refused below rather than repaired.
  if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  if (is_private_folder(own)) return own;
  return std::nullopt;
}

bool same_user_peer(qintptr descriptor) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer)
    return false;
  return peer.uid == ::geteuid();
}

}  // namespace talven::qt
