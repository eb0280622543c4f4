# Adds Brindle to the desktop's menu: a freedesktop desktop entry that starts the given binary and
# its icon in the hicolor theme, under $XDG_DATA_HOME (default ~/.local/share).
install_desktop_entry() {
  local binary="$1"
  local data="${XDG_DATA_HOME:-$HOME/.local/share}"
  local apps="$data/applications" icons="$data/icons/hicolor"
  mkdir -p "$apps" "$icons/scalable/apps" "$icons/256x256/apps"
  cp "$ROOT/Brindle/App/Shell/desktop/brindle.svg" "$icons/scalable/apps/brindle.svg"
  cp "$ROOT/Brindle/App/Shell/desktop/brindle.png" "$icons/256x256/apps/brindle.png"
  # Exec takes the path quoted, with the characters the desktop-entry format reserves escaped.
  local quoted
  quoted=$(printf '%s' "$binary" | sed -e 's/[\\"`$]/\\\\&/g' -e 's/%/%%/g')
  cat > "$apps/brindle.desktop.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Brindle
GenericName=Local AI Chat
Comment=Chat with language models that run on this computer
Exec="$quoted"
TryExec=$binary
Icon=brindle
Terminal=false
Categories=Utility;
Keywords=AI;LLM;chat;model;assistant;
StartupWMClass=brindle
ENTRY
  mv "$apps/brindle.desktop.tmp" "$apps/brindle.desktop"
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps" || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$icons" 2>/dev/null || true
  log "Desktop entry: $apps/brindle.desktop"
}
