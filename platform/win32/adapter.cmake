# Windows libraries behind the Win32 adapter.
target_link_libraries(qb_platform PUBLIC advapi32 shell32 ole32 oleaut32 wbemuuid uuid)
