#!/bin/sh
# Fails when a source file includes a header from a folder that is not below
# its own (docs/architecture.md draws the layers). Product code never reaches
# into tests/; a unit test (*_test.cpp) may also use the kits in tests/.
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

# folder: the folders its files may include from (its own included).
allowed() {
    case $1 in
        platform) echo "platform" ;;
        encoding) echo "encoding platform" ;;
        hooks)    echo "hooks platform" ;;
        viewer)   echo "viewer" ;;
        desktop)  echo "desktop encoding hooks platform" ;;
        http)     echo "http viewer platform" ;;
        server)   echo "server http desktop encoding hooks platform" ;;
        ui)       echo "ui server http desktop encoding hooks platform" ;;
        app)      echo "app ui server http desktop encoding hooks platform viewer" ;;
        tools)    echo "tools ui server desktop encoding hooks platform" ;;
        bench)    echo "bench tests app ui server http desktop encoding hooks platform viewer" ;;
        tests)    echo "tests app ui server http desktop encoding hooks platform viewer" ;;
        *)        echo "" ;;
    esac
}

status=0
list=$(mktemp) || exit 2
trap 'rm -f "$list"' EXIT
for folder in platform encoding hooks viewer desktop http server ui app tools bench tests; do
    [ -d "$folder" ] || continue
    permitted=$(allowed "$folder")
    # file:line:folder-of-the-included-header, for every quoted include with a folder.
    grep -rnoE --include='*.cpp' --include='*.h' '^#include "[a-z_]+/' "$folder" |
        sed -E 's|^([^:]+):([0-9]+):#include "([a-z_]+)/$|\1 \2 \3|' > "$list"
    while read -r file line target; do
        ok=no
        for name in $permitted; do
            [ "$target" = "$name" ] && ok=yes
        done
        case $file in
            *_test.cpp) [ "$target" = tests ] && ok=yes ;;
        esac
        if [ $ok = no ]; then
            echo "$file:$line: includes from $target/, which is not below $folder/" >&2
            status=1
        fi
    done < "$list"
done
[ $status = 0 ] && echo "layers: every include points downward"
exit $status
