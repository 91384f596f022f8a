#!/usr/bin/env python3
"""Answers the application's native folder picker through the accessibility bus.

    pick-folder.py TITLE PATH     choose PATH in the dialog titled TITLE
    pick-folder.py TITLE          cancel the dialog titled TITLE

WebDriver cannot reach a GTK dialog; AT-SPI sees it as any assistive tool
would. The dialog's location field takes the path, then its accept button is
pressed, all through accessible actions: no keys are typed. Exits non-zero with a reason when the dialog or a control is missing.
"""

import sys
import time

import pyatspi
from gi.repository import GLib

TIMEOUT_SECONDS = 20


def wait_for(what, find):
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.2)
    sys.exit(f"pick-folder: no {what} within {TIMEOUT_SECONDS} s")


def windows():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None:
            continue
        for window_index in range(application.childCount):
            window = application.getChildAtIndex(window_index)
            if window is not None:
                yield window


def find_dialog(title):
    for window in windows():
        if window.name == title:
            return window
    return None


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def find_all(root, wanted):
    """The descendants of root that satisfy wanted; parts of the tree that
    vanish while it is walked (the dialog fills itself in) are skipped."""
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            if node is not root and wanted(node):
                found.append(node)
            stack.extend(child for child in node if child is not None)
        except GLib.Error:
            continue
    return found


def act(accessible, name):
    actions = accessible.queryAction()
    for index in range(actions.nActions):
        if actions.getName(index) == name:
            actions.doAction(index)
            return
    sys.exit(f"pick-folder: {accessible.name!r} has no action {name}")


def file_chooser(dialog):
    choosers = find_all(dialog, lambda node: node.getRole() == pyatspi.ROLE_FILE_CHOOSER)
    return choosers[0] if choosers else None


def button(dialog, label):
    matches = find_all(
        dialog,
        lambda node: node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name.replace("_", "") == label and showing(node),
    )
    return matches[0] if matches else None


def location_field(dialog):
    fields = find_all(
        dialog,
        lambda node: node.getRole() == pyatspi.ROLE_TEXT
        and showing(node)
        and node.getState().contains(pyatspi.STATE_EDITABLE),
    )
    return fields[0] if fields else None


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    title = sys.argv[1]
    dialog = wait_for(f'dialog "{title}"', lambda: find_dialog(title))
    if len(sys.argv) == 2:
        cancel = wait_for("Cancel button", lambda: button(dialog, "Cancel"))
        act(cancel, "click")
        return
    path = sys.argv[2]
    # The chooser's own accessible action opens its location field, as Ctrl+L
    # would, with no keyboard focus needed on a display without a window manager.
    chooser = wait_for("file chooser", lambda: file_chooser(dialog))
    act(chooser, "show_location")
    field = wait_for("location field", lambda: location_field(dialog))
    field.queryEditableText().setTextContents(path)
    select = wait_for("Select button", lambda: button(dialog, "Select"))
    act(select, "click")
    # The test sees the outcome in the window itself; the dialog's accessible
    # may linger a moment after it has answered.


if __name__ == "__main__":
    main()
