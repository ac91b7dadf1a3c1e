#!/usr/bin/env bash
# Screenshot of the results tree view under Xvfb: resultstree.png in FOLDER.
# Usage: resultstree_screenshot.sh BUILD_FOLDER OUTPUT_FOLDER
set -euo pipefail
mkdir -p "$2"
BYTELOUPE_SCREENSHOT_DIR=$(cd "$2" && pwd) QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
    "$1/src/ReferenceDocumentQT/referencedocument_qt_tests" --gtest_filter='ResultsTreeViewTest.Screenshot'
