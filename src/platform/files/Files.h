#pragma once
// The copy engine's file layer: everything in one include.
#include "Acl.h"
#include "CopyFile.h"
#include "ExtendedAttributes.h"
#include "FileOps.h"
#include "FileStat.h"
#include "RemoveTree.h"
