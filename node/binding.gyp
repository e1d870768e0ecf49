# Two targets, side by side in build/Release: the relay (the program each run
# starts) and the addon with the parent library built in. The addon finds the
# relay beside itself. Nothing is fetched: node-addon-api comes from the npm
# registry as a dependency, Node's headers from the system (see install.js).
#
# Windows (MSVC, as node-gyp builds there): written from what the project's
# MinGW build takes, and not built here, where no Windows Node runs: the
# relay with its Windows layer (src/platform/win), the library with
# platform_windows.cpp, the addon with its thread driver. The addon's Windows
# code is compiled with MinGW-w64 by scripts/check-node.sh.
{
  'targets': [
    {
      'target_name': 'relay',
      'type': 'executable',
      # The relay is no addon: no delay-load hook for node.exe in it.
      'win_delay_load_hook': 'false',
      'sources': ['<!@(node sources.js relay)'],
      'include_dirs': [
        'deps/relay/src',
        'deps/relay/include',
        'deps/relay/src/platform/common',
      ],
      # The relay keeps to plain procedural code: no exceptions, no run-time
      # types (Node's defaults for C++).
      'conditions': [
        ['OS=="win"', {
          'include_dirs': ['deps/relay/src/platform/win'],
          'msvs_settings': {
            # A console program: the relay shares its command's console.
            'VCLinkerTool': {'SubSystem': 1},
          },
        }, {
          'include_dirs': ['deps/relay/src/platform/posix'],
        }],
      ],
    },
    {
      'target_name': 'relay_node',
      'dependencies': ['relay'],
      'sources': ['<!@(node sources.js addon)', '<!@(node sources.js library)'],
      'include_dirs': [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        'deps/relay/include',
        'deps/relay/parent/include',
        'deps/relay/parent/src',
      ],
      # Node-API 8: Node 12.22, 14.17, 16 and later, and every Electron built
      # on them, so that one build serves all of them.
      'defines': ['NAPI_VERSION=8', 'NAPI_CPP_EXCEPTIONS', 'NODE_ADDON_API_DISABLE_DEPRECATED'],
      # The parent library reports with exceptions.
      'cflags!': ['-fno-exceptions'],
      'cflags_cc!': ['-fno-exceptions', '-fno-rtti'],
      'cflags_cc': ['-fexceptions'],
      'conditions': [
        ['OS=="win"', {
          # C++ exceptions (/EHsc) and the standard library's with them.
          'defines': ['_HAS_EXCEPTIONS=1'],
          'msvs_settings': {
            'VCCLCompilerTool': {'ExceptionHandling': 1, 'RuntimeTypeInfo': 'true'},
          },
        }, {
          'libraries': ['-ldl', '-pthread'],
        }],
      ],
    },
  ],
}
