// The driver reads its init file from the process's current folder. The
// library writes it into a private temporary folder, changes into it for
// the one ColdStart call and removes it right after, so a user's own init
// files are never touched.
#pragma once

#include <filesystem>
#include <string>

namespace draxo::host {

// Runs `coldStart` with `initText` as the file `fileName` in the current
// folder. ColdStarts of several threads take turns: the current folder
// belongs to the whole process.
template <typename F>
auto withInitFile(const std::string& fileName, const std::string& initText, F coldStart);

// The folder and the turn-taking, apart from the template.
class InitFolder {
  public:
    InitFolder(const std::string& fileName, const std::string& initText);
    ~InitFolder();
    InitFolder(const InitFolder&) = delete;
    InitFolder& operator=(const InitFolder&) = delete;

  private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

// Removes the folders that processes of this program left behind when
// they were killed in the middle of a ColdStart (their process is gone).
// The library does it once, before its first ColdStart.
void removeStaleInitFolders();

template <typename F>
auto withInitFile(const std::string& fileName, const std::string& initText, F coldStart) {
    InitFolder folder(fileName, initText);
    return coldStart();
}

} // namespace draxo::host
