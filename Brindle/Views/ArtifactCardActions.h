#pragma once

// What the artifact card's QML asks of C++: the clipboard and saving to the file the user picked,
// offered as the "ArtifactActions" singleton of the "Brindle" module:
//   copy(text): replaces the clipboard's content with the text;
//   suggestedFile(name): the name for a save panel to suggest, as the URL the panels read it from;
//   chosenFile(selected, folder): a save panel's answer as a local file URL (a bare name joins the
//   panel's folder, a path without a scheme becomes a file URL);
//   save(url, content): writes the content as UTF-8 to the local file, atomically, and returns
//   {"ok": bool, "error": the system's description of a failure, possibly empty}.
// The QObject lives in the source file, so this header stays free of Qt.

namespace brindle {

/// Registers the singleton; later calls do nothing.
void registerArtifactCardActions();

} // namespace brindle
