"""Reads the window's accessibility tree over AT-SPI, as a screen reader does, and checks that every
control a person meets there is present with its name and role, that no button lacks a name and
that no text is split into loose pieces (a shortcut's keys one by one). The window is the welcome
window ("welcome", the default), a seeded answer with an expanded artifact card ("answer"), the
settings page ("settings") or the models page ("models").
Prints what is missing; exit 1 then."""
import sys
import time

import pyatspi


def qt_application(timeout):
    end = time.time() + timeout
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and getattr(app, "toolkitName", "") == "Qt" and app.childCount > 0:
                return app
        time.sleep(0.3)
    return None


def nodes(node, out, found=None):
    try:
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return
    if not showing and node.getRole() != pyatspi.ROLE_APPLICATION:
        return
    out.append((node.getRoleName(), node.name or "", node.description or ""))
    if found is not None:
        found[(node.getRoleName(), node.name or "")] = node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            nodes(child, out, found)


def press(node):
    try:
        node.queryAction().doAction(0)
    except Exception:
        pass


welcome = [
    ("push button", "Hide Sidebar"), ("push button", "Back"), ("push button", "Forward"),
    ("push button", "New Chat"), ("text", "Search"), ("push button", "Settings"),
    ("push button", "Download Qwen3.5 2B (1.7 GB)"),
    ("push button", "No model"), ("push button", "Prompt preset: General"),
    ("text", "What can I help you with?"), ("push button", "Attach"), ("push button", "Send"),
    ("label", "Runs 100% on-device • Private & offline"), ("menu bar", "File"), ("menu bar", "View"),
]
# An answer's controls: its artifact card's and its own (below the card, reached as a screen reader's
# user reaches them, through "Scroll to the end": the conversation opens at its first message).
answer = [("push button", "Copy"), ("push button", "Save\u2026"), ("push button", "Regenerate"),
          ("list", "Conversation")]
# The words of the messages in view, which a reviewing reader reads by their text and their places
# on the screen: the answer, a card of HTML alone, is read as the card's title.
message_texts = {"answer": ["HTML"]}
# What a control says after its name: a shortcut, or the tip that tells what it does.
descriptions = {"New Chat": "Ctrl+N", "Settings": "Ctrl+,", "Hide Sidebar": "Ctrl+Alt+S", "No model": "Select model"}
# The pages' rows and buttons drawn as pictures or as a card of labels.
settings = [("push button", "Manage Models"), ("combo box", "Auto-Unload After: 10 minutes"),
            ("push button", "Open the Storage Location Folder"), ("push button", "Measure the storage again"),
            ("progress bar", "Disk space used by models")]
models = [("push button", "Add Model"), ("push button", "Open a Model Folder\u2026")]
window = sys.argv[2] if len(sys.argv) > 2 else "welcome"
expected = {"answer": answer, "settings": settings, "models": models}.get(window, welcome)
if window != "welcome":
    descriptions = {}

app = qt_application(float(sys.argv[1]) if len(sys.argv) > 1 else 20)
if app is None:
    print("the window never showed up on the accessibility bus")
    sys.exit(1)
# A seeded conversation is shown a moment after the window: read until what is expected is there.
end = time.time() + (float(sys.argv[1]) if len(sys.argv) > 1 else 20)
while True:
    tree = []
    found = {}
    nodes(app, tree, found)
    if all(any(r == role and n == name for r, n, _ in tree) for role, name in expected) or time.time() > end:
        break
    if window == "answer" and ("push button", "Save\u2026") in found and ("push button", "Scroll to the end") in found:
        press(found[("push button", "Scroll to the end")])
    time.sleep(0.3)
# A page moves in over the chat, which shows beside it until it has: read the page once it is in.
if window in ("settings", "models"):
    time.sleep(0.5)
    tree = []
    nodes(app, tree)
faults = []
for role, name in expected:
    if not any(r == role and n == name for r, n, _ in tree):
        same = [f"[{r}] {n!r}" for r, n, _ in tree if n == name]
        faults.append(f"no [{role}] {name!r}" + (f" (there is {', '.join(same)})" if same else ""))
for name, description in descriptions.items():
    if not any(n == name and d == description for _, n, d in tree):
        faults.append(f"{name!r} does not say {description!r}")
for words in message_texts.get(window, []):
    texts = [node for (role, name), node in found.items() if role == "label" and name == words]
    if not texts:
        faults.append(f"no message text {words!r}")
        continue
    try:
        text = texts[0].queryText()
        extents = texts[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if text.getText(0, -1) != words:
            faults.append(f"the message text {words!r} reads {text.getText(0, -1)!r}")
        if extents.width <= 0 or extents.height <= 0:
            faults.append(f"the message text {words!r} has no place on the screen")
        # Its message is a group (a panel), which a reader names as the keyboard enters it.
        if texts[0].parent is None or texts[0].parent.getRoleName() != "panel" or not texts[0].parent.name:
            faults.append(f"the message text {words!r} is not in a named group")
    except NotImplementedError:
        faults.append(f"the message text {words!r} is not a text with a place on the screen")
# A page covers the chat: the chat's composer is not read under it.
if window in ("settings", "models") and any(n == "What can I help you with?" for _, n, _ in tree):
    faults.append("the chat under the page is read too")
for role, name, _ in tree:
    # A picker's own text field is a second stop with nothing to say.
    if role in ("push button", "menu item", "check box", "combo box", "text", "progress bar") and not name:
        faults.append(f"a [{role}] without a name")
    if role == "label" and name in ("Ctrl", "Alt", "Shift", "N", ",", "S"):
        faults.append(f"a loose piece of a shortcut: [{role}] {name!r}")
    if "&" in name and role in ("menu item", "menu bar", "menu"):
        faults.append(f"a mnemonic marker read aloud: [{role}] {name!r}")
for fault in faults:
    print(fault)
if faults:
    print("the tree as read:")
    for role, name, description in tree:
        print(f"  [{role}] {name!r}" + (f" ({description})" if description else ""))
sys.exit(1 if faults else 0)
