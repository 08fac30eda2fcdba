// Constructors of the concrete item classes, for CreateItem and the container code (not for callers
// outside the items: they use CreateItem). Each answers a detached item (no store) or null.
#pragma once

#include "settings/items/DataItem.h"

namespace qk::settings {

DataItemImpl* NewItemOfType(int32_t type, const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewScalarItem(int32_t type, const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewStringItem(const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewArrayItem(const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewDictionaryItem(const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewStreamItem(const ItemTemplate* tmpl, ItemSource* source);
DataItemImpl* NewObjectItem(const ItemTemplate* tmpl, ItemSource* source);

}  // namespace qk::settings
